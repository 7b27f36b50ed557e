# Qt's headers take most of the compile time of every window, worker, test
# and benchmark source. corvane_core parses them once per build into a
# precompiled header; the targets that link it reuse that header (their own
# includes still come first in meaning: a header already read is skipped).
set(corvane_precompiled_qt
    <QAbstractButton> <QApplication> <QCheckBox> <QComboBox> <QElapsedTimer> <QEventLoop>
    <QGroupBox> <QLabel> <QLineEdit> <QPlainTextEdit> <QPushButton> <QRadioButton> <QScreen>
    <QString> <QThread> <QTimer> <QWidget>
    <algorithm> <array> <chrono> <memory> <optional> <string> <thread> <vector>)

function(corvane_reuse_precompiled target)
    if(CORVANE_PRECOMPILED_HEADERS)
        target_precompile_headers(${target} REUSE_FROM corvane_core)
    endif()
endfunction()
