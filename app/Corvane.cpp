/*
 * Shows the main window and runs its event loop.
 */
#include "MainUnit.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    // Widgets need a live QApplication, so form is destroyed first.
    TMainForm form;
    form.show();
    return application.exec();
}
