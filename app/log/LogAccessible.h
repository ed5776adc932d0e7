#pragma once

#include <QAccessibleWidget>
#include <QPointer>

#include <map>

class LogModel;
class QListView;

// The log list as assistive technology sees it: a list whose items are the log's lines.
//
// Qt's own interface for a list view prints "QAccessibleTable::child: Invalid index at: N 0"
// whenever it is asked for a row the list no longer has, and a screen reader asks for them: it
// talks to the application over D-Bus, apart from the window, so the rows it knows of may have
// changed before its question arrives (the log cleared, say, while it reads the rows it counted
// before). This one answers such a question with no item, quietly. An item stays with its line
// (the log's lines are numbered for good) while older lines leave above it, and is gone once its
// line has left.
class LogAccessible : public QAccessibleWidget, public QAccessibleTableInterface {
public:
    explicit LogAccessible(QListView* list);
    ~LogAccessible() override;

    // Makes every log list (see LogList) use this interface. Idempotent.
    static void install();

    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override;
    QAccessibleInterface* focusChild() const override;
    void* interface_cast(QAccessible::InterfaceType type) override;

    // As a table of one column.
    QAccessibleInterface* caption() const override { return nullptr; }
    QAccessibleInterface* summary() const override { return nullptr; }
    QAccessibleInterface* cellAt(int row, int column) const override;
    int selectedCellCount() const override { return selectedRowCount(); }
    QList<QAccessibleInterface*> selectedCells() const override;
    QString columnDescription(int) const override { return {}; }
    QString rowDescription(int) const override { return {}; }
    int selectedColumnCount() const override { return 0; }
    int selectedRowCount() const override;
    int columnCount() const override { return 1; }
    int rowCount() const override { return childCount(); }
    QList<int> selectedColumns() const override { return {}; }
    QList<int> selectedRows() const override;
    bool isColumnSelected(int) const override { return false; }
    bool isRowSelected(int row) const override;
    bool selectRow(int row) override;
    bool selectColumn(int) override { return false; }
    bool unselectRow(int row) override;
    bool unselectColumn(int) override { return false; }
    void modelChange(QAccessibleTableModelChangeEvent* event) override;

private:
    QListView* list() const;
    // Null once the model has gone (before the list, as the view is taken down).
    const LogModel* model() const;
    // The item of announced row `row`, made when first asked for.
    QAccessibleInterface* item(int row) const;
    // Lets go of the items of lines that have left.
    void dropLeftItems() const;

    // By line number (LogModel::firstNumber() + row).
    mutable std::map<qint64, QAccessible::Id> m_items;
};
