/*
 * Answers accessibility questions about the log list as a table of one column. install() gives Qt
 * a factory that makes a LogAccessible for a log list; that makes an item for a line when first
 * asked, registers it with Qt and keeps the id under the line's number. An item stores only the
 * list and its number and works out its row at each question, so it follows its line as rows shift
 * and turns invalid when the line leaves. Items of lines that left are deleted before each lookup
 * and on model changes.
 */
#include "app/log/LogAccessible.h"

#include "app/log/LogList.h"
#include "app/log/LogModel.h"

#include <QItemSelectionModel>
#include <QListView>
#include <QWindow>

#include <algorithm>

namespace {

// Null when there is no list, no model or a model of another type, so callers need a single test
// for all three.
const LogModel* logModel(const QListView* list) {
    return list ? qobject_cast<const LogModel*>(list->model()) : nullptr;
}

// One line of the log.
class LogLineAccessible : public QAccessibleInterface, public QAccessibleTableCellInterface {
public:
    LogLineAccessible(QListView* list, qint64 number) : m_list(list), m_number(number) {}

    bool isValid() const override { return row() >= 0; }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_list ? m_list->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override {
        return m_list ? QAccessible::queryAccessibleInterface(m_list) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text t) const override {
        if (t != QAccessible::Name || !isValid())
            return {};
        const LogModel* model = logModel(m_list);
        return model->data(model->index(row()), Qt::AccessibleTextRole).toString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!isValid())
            return {};
        const QRect inViewport = m_list->visualRect(logModel(m_list)->index(row()));
        // visualRect() is relative to the viewport, while assistive technology expects screen
        // coordinates.
        return QRect(m_list->viewport()->mapToGlobal(inViewport.topLeft()), inViewport.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override {
        QAccessible::State state;
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        const QModelIndex index = logModel(m_list)->index(row());
        state.selectable = true;
        state.focusable = true;
        state.multiSelectable = m_list->selectionMode() == QAbstractItemView::MultiSelection;
        state.extSelectable = m_list->selectionMode() == QAbstractItemView::ExtendedSelection;
        state.selected = m_list->selectionModel()->isSelected(index);
        state.focused = m_list->hasFocus() && m_list->currentIndex() == index;
        // A line scrolled out of sight is still valid and has a row; it is only marked as not
        // visible.
        state.invisible = !m_list->viewport()->rect().intersects(m_list->visualRect(index));
        return state;
    }

    // The cast matters: the cell base sits at another address in the object than the first base,
    // and a void* cannot be adjusted later.
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::TableCellInterface
                   ? static_cast<QAccessibleTableCellInterface*>(this)
                   : nullptr;
    }
    bool isSelected() const override { return isValid() && state().selected; }
    QList<QAccessibleInterface*> columnHeaderCells() const override { return {}; }
    QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
    int columnIndex() const override { return 0; }
    int rowIndex() const override { return row(); }
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface* table() const override { return parent(); }

    // Its announced row; -1 once its line has left the list.
    int row() const {
        const LogModel* model = logModel(m_list);
        if (!model)
            return -1;
        const qint64 row = m_number - model->firstNumber();
        return row >= 0 && row < model->rowCount() ? int(row) : -1;
    }

private:
    // Becomes null when the list is destroyed, so an item that outlives it reports itself invalid
    // instead of following a dangling pointer.
    QPointer<QListView> m_list;
    const qint64 m_number;
};

QAccessibleInterface* makeInterface(const QString& className, QObject* object) {
    // LogList has no meta-object of its own, so it comes here as a QListView.
    if (className != QLatin1String("QListView"))
        return nullptr;
    // Other list views arrive under the same class name; the cast gives null for them, logModel()
    // passes that on, and Qt is left to find another interface. A LogList without its LogModel is
    // declined too, so the model has to be set before Qt first asks.
    auto* list = dynamic_cast<LogList*>(object);
    return logModel(list) ? new LogAccessible(list) : nullptr;
}

} // namespace

LogAccessible::LogAccessible(QListView* list) : QAccessibleWidget(list, QAccessible::List) {}

LogAccessible::~LogAccessible() {
    // The items belong to Qt's registry and have no QObject whose end would remove them, so they
    // must be deleted by id here.
    for (const auto& [number, id] : m_items)
        QAccessible::deleteAccessibleInterface(id);
}

void LogAccessible::install() {
    // The initialiser runs on the first call only, so the factory is installed once however often
    // this is called.
    static const bool installed = [] {
        QAccessible::installFactory(&makeInterface);
        return true;
    }();
    Q_UNUSED(installed);
}

QListView* LogAccessible::list() const {
    return static_cast<QListView*>(widget());
}

const LogModel* LogAccessible::model() const {
    return logModel(list());
}

// Zero without a model. child(), selectRow() and unselectRow() check against this count and so may
// use the model afterwards without a null test.
int LogAccessible::childCount() const {
    return model() ? model()->rowCount() : 0;
}

QAccessibleInterface* LogAccessible::child(int index) const {
    return index >= 0 && index < childCount() ? item(index) : nullptr;
}

int LogAccessible::indexOfChild(const QAccessibleInterface* child) const {
    const auto* line = dynamic_cast<const LogLineAccessible*>(child);
    // parent() asks Qt for the interface of the item's own list, so an item of another log list is
    // turned away here.
    if (!line || line->parent() != this)
        return -1;
    return line->row();
}

QAccessibleInterface* LogAccessible::childAt(int x, int y) const {
    // The point comes in screen coordinates. One below the last row gives an invalid index and so
    // no item.
    const QModelIndex index = list()->indexAt(list()->viewport()->mapFromGlobal(QPoint(x, y)));
    return index.isValid() && model() ? item(index.row()) : nullptr;
}

QAccessibleInterface* LogAccessible::focusChild() const {
    const QModelIndex current = list()->currentIndex();
    return current.isValid() && list()->hasFocus() && model() ? item(current.row()) : nullptr;
}

void* LogAccessible::interface_cast(QAccessible::InterfaceType type) {
    if (type == QAccessible::TableInterface)
        return static_cast<QAccessibleTableInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
}

QAccessibleInterface* LogAccessible::cellAt(int row, int column) const {
    return column == 0 ? child(row) : nullptr;
}

QList<QAccessibleInterface*> LogAccessible::selectedCells() const {
    QList<QAccessibleInterface*> cells;
    // selectedRows() is empty without a model, so item() is not reached then.
    for (const int row : selectedRows())
        cells << item(row);
    return cells;
}

int LogAccessible::selectedRowCount() const {
    return int(selectedRows().size());
}

QList<int> LogAccessible::selectedRows() const {
    QList<int> rows;
    if (!model())
        return rows;
    for (const QModelIndex& index : list()->selectionModel()->selectedRows())
        rows << index.row();
    // The selection model lists rows by its ranges, not from top to bottom.
    std::sort(rows.begin(), rows.end());
    return rows;
}

bool LogAccessible::isRowSelected(int row) const {
    return model() && list()->selectionModel()->isRowSelected(row, {});
}

bool LogAccessible::selectRow(int row) {
    if (row < 0 || row >= childCount())
        return false;
    // Select without a Clear flag adds the row and leaves the rest of the selection alone.
    list()->selectionModel()->select(model()->index(row),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
    return true;
}

bool LogAccessible::unselectRow(int row) {
    if (row < 0 || row >= childCount())
        return false;
    list()->selectionModel()->select(model()->index(row),
                                     QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
    return true;
}

void LogAccessible::modelChange(QAccessibleTableModelChangeEvent*) {
    // Rows that left take their items with them, so nobody is told of an item that is gone.
    if (model())
        dropLeftItems();
}

// Needs a model and a row within it; callers check both.
QAccessibleInterface* LogAccessible::item(int row) const {
    dropLeftItems();
    const qint64 number = model()->firstNumber() + row;
    const auto found = m_items.find(number);
    // The id may outlive its interface in Qt's registry. The lookup then gives null, and a new
    // item takes over the number's entry below.
    if (found != m_items.end())
        if (QAccessibleInterface* known = QAccessible::accessibleInterface(found->second))
            return known;
    auto* line = new LogLineAccessible(list(), number);
    // Registering hands ownership to Qt; only the id is kept here.
    m_items[number] = QAccessible::registerAccessibleInterface(line);
    return line;
}

void LogAccessible::dropLeftItems() const {
    const qint64 first = model()->firstNumber();
    // The map is ordered by line number and lines leave from the low end, so the loop can stop at
    // the first one still in the log.
    while (!m_items.empty() && m_items.begin()->first < first) {
        QAccessible::deleteAccessibleInterface(m_items.begin()->second);
        m_items.erase(m_items.begin());
    }
}
