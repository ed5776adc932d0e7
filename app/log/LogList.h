#pragma once

#include <QListView>

// The list, with the one thing the view needs that QListView keeps to itself.
class LogList : public QListView {
public:
    using QListView::QListView;
    // Lays the rows out now rather than at the next turn of the event loop.
    void layOutNow() { executeDelayedItemsLayout(); }
    // Measures every row again, as after a change of font, and lays them out now.
    void measureAgain() {
        scheduleDelayedItemsLayout();
        executeDelayedItemsLayout();
    }
};
