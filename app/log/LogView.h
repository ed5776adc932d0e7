#pragma once

#include "app/log/LogDelegate.h"

#include <QWidget>

#include <functional>

class LogList;
class LogModel;
class QAction;
class QListView;
class QMenu;
class QPushButton;
class SerialPortManager;

// The window's log: the list of lines on a rounded text-background panel.
//
// It follows the newest line while it is scrolled to the bottom: after each change the newest
// row ends at the bottom edge. Scrolled up, it holds still, also while the oldest rows leave at
// the cap, and a "N new lines" button over its lower edge leads back to the bottom. The model
// announces changes at most once a frame, so a flood of lines from the device costs one layout,
// one scroll and one repaint per frame.
//
// Lines can be selected; Ctrl+C and the context menu copy them as text (see copiedLine), and
// Save Log... (Ctrl+S, anywhere in the window) writes every kept line to a file.
class LogView : public QWidget {
    Q_OBJECT
public:
    explicit LogView(SerialPortManager& manager, QWidget* parent = nullptr);

    QListView* list() const;
    LogModel* model() const { return m_model; }
    LogDelegate* delegate() const { return m_delegate; }
    QMenu* contextMenu() const { return m_menu; }

    // Puts `action` in the context menu after Save Log..., before Clear.
    void addMenuAction(QAction* action);

    // The time column with milliseconds, or to the second.
    void setShowMilliseconds(bool on);
    // The text at zoom `step` (Appearance::zoomFactor()).
    void setZoom(int step);

    // True while the list is at the bottom and follows the newest line.
    bool isFollowing() const { return m_following; }

    // The selected lines, oldest first, one a line; every kept line.
    QString selectedText() const;
    QString allText() const;

    // Asks where to save the log (given a suggested path; an empty answer cancels); the default
    // asks with the file dialog.
    using SavePathChooser = std::function<QString(QWidget* parent, const QString& suggestedPath)>;
    void setSavePathChooser(SavePathChooser chooser) { m_choosePath = std::move(chooser); }
    // Save Log...: asks for a path, then saves there.
    void saveLogAs();
    // Writes every kept line to `path`, replacing the file only once all of it is written. A
    // failure is logged and shown in a message box. True when saved.
    bool saveLog(const QString& path);

    // Opens a folder in the desktop's file manager; the default asks QDesktopServices.
    // True when something opened it.
    using FolderOpener = std::function<bool(const QString& folder)>;
    void setFolderOpener(FolderOpener opener) { m_openFolder = std::move(opener); }
    // "Open Press Record Folder" in the context menu; null when presses are not recorded.
    QAction* openRecordAction() const { return m_openRecordAction; }

    static constexpr int cornerRadius = 4;
    static constexpr int rowSpacing = 2;
    static constexpr int inset = 4;

signals:
    // Ctrl and the wheel over the list: `steps` up (positive) or down.
    void zoomRequested(int steps);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void makeActions();
    void beforeAnnouncement(int removedFromFront, bool reset);
    void afterAnnouncement();
    void scrollPositionChanged();
    void scrollRangeChanged();
    void setFollowing(bool following);
    void jumpToNewest();
    void showNewLines();
    void placeNewLinesButton();
    void updateActions();
    void copySelection();
    void copyAll();
    void measureAgain();

    SerialPortManager& m_manager;
    LogModel* m_model;
    LogList* m_list;
    LogDelegate* m_delegate;
    QPushButton* m_newLinesButton;
    QMenu* m_menu;
    QAction* m_copyAction = nullptr;
    QAction* m_copyAllAction = nullptr;
    QAction* m_saveAction = nullptr;
    QAction* m_openRecordAction = nullptr;
    FolderOpener m_openFolder;
    QAction* m_clearAction = nullptr;

    bool m_following = true;
    // Set while the view itself moves the scroll bar, which is no choice of the user's.
    bool m_adjusting = false;
    // The first line number not yet in view when the list stopped following.
    qint64 m_unseenFrom = 0;
    // Taken before an announcement, to hold the view still across it.
    int m_valueBefore = 0;
    int m_removedHeight = 0; // -1: every row went
    bool m_resetting = false;
    int m_wheelZoom = 0; // the wheel's turn not yet a whole zoom step

    SavePathChooser m_choosePath;
    QString m_saveDirectory;
};
