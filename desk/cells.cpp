#include "desk/cells.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFileIconProvider>
#include <QHash>
#include <QHelpEvent>
#include <QMimeDatabase>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QToolTip>

namespace cells {

void delegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
  QStyledItemDelegate::initStyleOption(option, index);
  option->textElideMode = elide_;
}

bool delegate::cut(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem o = option;
  initStyleOption(&o, index);
  if (o.text.isEmpty()) return false;
  const QWidget* w = o.widget;
  QStyle* style = w ? w->style() : QApplication::style();
  const QRect room = style->subElementRect(QStyle::SE_ItemViewItemText, &o, w);
  // The style keeps a margin on either side of the text inside that rectangle.
  const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, w) + 1;
  return o.fontMetrics.horizontalAdvance(o.text) > room.width() - 2 * margin;
}

bool delegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                         const QStyleOptionViewItem& option, const QModelIndex& index) {
  if (!event || !view || event->type() != QEvent::ToolTip)
    return QStyledItemDelegate::helpEvent(event, view, option, index);
  // A tooltip of the model's own (the recoverability) wins; otherwise a cut cell shows its
  // whole text, and a cell that shows all of it shows none.
  if (index.data(Qt::ToolTipRole).isValid())
    return QStyledItemDelegate::helpEvent(event, view, option, index);
  if (cut(option, index)) {
    QToolTip::showText(event->globalPos(), index.data(Qt::DisplayRole).toString(), view,
                       option.rect);
  } else {
    QToolTip::hideText();
    event->ignore();
  }
  return true;
}

namespace {

QIcon themed(const QMimeType& type) {
  QIcon icon = QIcon::fromTheme(type.iconName());
  if (icon.isNull()) icon = QIcon::fromTheme(type.genericIconName());
  return icon;
}

void choosetheme() {
  // Without a desktop (offscreen, a bare X server) Qt names no theme, or only the base one that
  // holds no file types: the desktop's own full theme then draws them, when it is there.
  static const bool chosen = [] {
    const QString name = QIcon::themeName();
    if (!name.isEmpty() && name != QLatin1String("hicolor")) return true;
    for (const QString& base : QIcon::themeSearchPaths())
      if (QDir(base + "/Adwaita").exists()) {
        QIcon::setThemeName(QStringLiteral("Adwaita"));
        break;
      }
    return true;
  }();
  (void)chosen;
}

}  // namespace

QIcon fileicon(QStringView name, bool folder) {
  static QHash<QString, QIcon> bytype;
  static QFileIconProvider provider;
  choosetheme();
  if (folder) {
    static const QIcon icon = [] {
      QIcon i = QIcon::fromTheme(QStringLiteral("folder"));
      return i.isNull() ? provider.icon(QAbstractFileIconProvider::Folder) : i;
    }();
    return icon;
  }
  // By the name's last suffix only (no file is read: most rows are on no local disk).
  const qsizetype dot = name.lastIndexOf(u'.');
  const QString suffix = dot > 0 ? name.mid(dot + 1).toString().toLower() : QString();
  auto it = bytype.constFind(suffix);
  if (it != bytype.cend()) return *it;
  static QMimeDatabase types;
  QIcon icon;
  if (!suffix.isEmpty())
    icon =
        themed(types.mimeTypeForFile(QStringLiteral("x.") + suffix, QMimeDatabase::MatchExtension));
  if (icon.isNull()) icon = QIcon::fromTheme(QStringLiteral("text-x-generic"));
  if (icon.isNull()) icon = provider.icon(QAbstractFileIconProvider::File);
  // A bounded cache: a volume may hold names of a million different suffixes.
  if (bytype.size() < 4096) bytype.insert(suffix, icon);
  return icon;
}

QList<QIcon> stateicons() {
  const auto dot = [](QColor c) {
    QPixmap p(32, 32);
    p.fill(Qt::transparent);
    QPainter paint(&p);
    paint.setRenderHint(QPainter::Antialiasing);
    paint.setPen(QPen(c.darker(140), 2));
    paint.setBrush(c);
    paint.drawEllipse(QRectF(5, 5, 22, 22));
    return QIcon(p);
  };
  return {QIcon(), dot(QColor(0x2e, 0xa0, 0x43)), dot(QColor(0xe0, 0x9b, 0x1a)),
          dot(QColor(0xc8, 0x32, 0x2a))};
}

}  // namespace cells
