#include "app/TapwardenApp.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    {
        QApplication application(argc, argv);
        TapwardenApp tapwarden;
        tapwarden.openWindow();
        application.exec();
    }
    return TapwardenApp::exitStatus(0);
}
