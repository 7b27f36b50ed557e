// What a library call writes on stderr, for tests that check its messages.
#pragma once

#include <QByteArray>
#include <cstdio>
#include <unistd.h>

namespace keldrotest {

// Redirects the process's stderr into a temporary file while it lives.
class StderrCapture
{
public:
    StderrCapture() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO))
    {
        std::fflush(stderr);
        dup2(fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture()
    {
        Restore();
        std::fclose(file_);
    }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    QByteArray Take()
    {
        Restore();
        QByteArray text;
        std::rewind(file_);
        for (int c = std::fgetc(file_); c != EOF; c = std::fgetc(file_)) {
            text.append(static_cast<char>(c));
        }
        return text;
    }

private:
    void Restore()
    {
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }

    std::FILE *file_;
    int saved_;
};

} // namespace keldrotest
