#pragma once

#include <QByteArray>

#include <cstdio>

#include <unistd.h>

// Collects everything written to file descriptor 1 (or `fd`; not just Qt's streams) while it
// lives.
class StdoutCapture {
public:
    explicit StdoutCapture(int fd = STDOUT_FILENO) : m_file(std::tmpfile()), m_fd(fd) {
        std::fflush(nullptr);
        m_saved = ::dup(m_fd);
        ::dup2(fileno(m_file), m_fd);
    }
    ~StdoutCapture() { finish(); }
    QByteArray finish() {
        if (m_saved >= 0) {
            std::fflush(nullptr);
            ::dup2(m_saved, m_fd);
            ::close(m_saved);
            m_saved = -1;
            std::rewind(m_file);
            char chunk[4096];
            for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, m_file)) > 0;)
                m_text.append(chunk, qsizetype(n));
            std::fclose(m_file);
        }
        return m_text;
    }

private:
    std::FILE* m_file;
    int m_fd;
    int m_saved = -1;
    QByteArray m_text;
};
