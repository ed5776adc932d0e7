#pragma once

#include <QString>

#include <pulse/sample.h>

class QByteArray;

// The samples' layout, as the WAV file gives it.
struct WaveFormat {
    pa_sample_format_t sample = PA_SAMPLE_S16LE;
    int channels = 0;
    int rate = 0;
    int frameBytes() const { return channels * int(pa_sample_size_of_format(sample)); }
};

// Loads the PCM WAV file at `location` (a file path or a ":/" resource path): its samples, whole
// frames only, into `samples` and their layout into `format`. Returns what keeps it from being
// played, in plain words ("the file is empty", "the audio data is cut short"), and then changes
// neither; empty if nothing does.
QString readWave(const QString& location, QByteArray& samples, WaveFormat& format);
