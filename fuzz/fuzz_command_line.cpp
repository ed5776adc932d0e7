// The command line: any arguments. An error is one line; anything accepted is usable as it
// stands (a rate of the list, a prefix the window would take, a port path).
#include "FuzzInput.h"

#include "app/CommandLine.h"
#include "manager/SerialPortManager.h"
#include "reactions/UrlPrefix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QStringList arguments{QStringLiteral("tapwarden")};
    for (const QByteArray& argument : inputParts(data, size))
        arguments << QString::fromUtf8(argument);
    const CommandLine line = CommandLine::parse(arguments);
    if (line.action == CommandLine::Action::error) {
        FUZZ_CHECK(!line.error.isEmpty());
        FUZZ_CHECK(!line.error.contains(u'\n'), "%s", qPrintable(line.error));
        return 0;
    }
    FUZZ_CHECK(line.error.isEmpty());
    const StartChoices& c = line.choices;
    if (c.baudRate)
        FUZZ_CHECK(SerialPortManager::baudRates().contains(*c.baudRate));
    if (c.urlPrefix)
        FUZZ_CHECK(checkUrlPrefix(*c.urlPrefix).problem.isEmpty(), "%s", qPrintable(*c.urlPrefix));
    if (c.port)
        FUZZ_CHECK(!c.port->isEmpty());
    return 0;
}
