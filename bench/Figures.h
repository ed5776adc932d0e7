#pragma once

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <vector>

// The figures both benchmarks print.
struct Quantiles {
    double p50 = 0, p99 = 0, max = 0;
};

inline Quantiles quantiles(std::vector<double> values) {
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    auto at = [&](double q) { return values[size_t(q * double(values.size() - 1))]; };
    return {at(0.5), at(0.99), values.back()};
}

// A field of /proc/self/status in KiB, such as "VmRSS:"; -1 if it cannot be read.
inline long statusKiB(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toLong();
    return -1;
}
