// How the results list draws its cells: the text cut where it does not fit (paths in the
// middle, so that both the drive and the name stay), the whole text as a tooltip on a cut cell,
// and the icons of file types and of a deleted file's recoverability.
#pragma once

#include <QIcon>
#include <QList>
#include <QStringView>
#include <QStyledItemDelegate>

namespace cells {

class delegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  delegate(Qt::TextElideMode elide, QObject* parent) : QStyledItemDelegate(parent), elide_(elide) {}
  // Whether the cell's text is wider than the room the style gives it.
  bool cut(const QStyleOptionViewItem& option, const QModelIndex& index) const;
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

 private:
  Qt::TextElideMode elide_;
};

// The icon of a file by its name's type (as the desktop's icon theme draws it, Qt's own where the
// theme has none), or of a folder. User-interface thread; kept per type.
QIcon fileicon(QStringView name, bool folder);
// The marks of results::recoverable's states, in its order: none for unknown, then green, amber
// and red.
QList<QIcon> stateicons();

}  // namespace cells
