#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// The fuzzers' shared helpers: taking an input apart, and failing loudly.

// The input as bytes, without copying.
inline QByteArray inputBytes(const uint8_t* data, size_t size) {
    return QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
}

// The input cut at NUL bytes, each part its own copy: a part may go where a C string is read
// (setenv, argv), and the input's bytes end with no NUL after them.
inline QByteArrayList inputParts(const uint8_t* data, size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)).split('\0');
}

// The input cut at NUL bytes into `count` texts (the last holds the rest); missing ones empty.
inline QStringList inputFields(const uint8_t* data, size_t size, int count) {
    QStringList fields;
    QByteArray rest = inputBytes(data, size);
    for (int i = 0; i < count - 1; ++i) {
        const qsizetype nul = rest.indexOf('\0');
        fields << QString::fromUtf8(nul < 0 ? rest : rest.left(nul));
        rest = nul < 0 ? QByteArray() : rest.mid(nul + 1);
    }
    fields << QString::fromUtf8(rest);
    return fields;
}

// A property that must hold; a failure ends the run like a crash, so libFuzzer keeps the input.
#define FUZZ_CHECK(condition, ...)                                                                 \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "check failed: %s\n", #condition);                                \
            std::fprintf(stderr, "" __VA_ARGS__);                                                  \
            std::fputc('\n', stderr);                                                              \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)
