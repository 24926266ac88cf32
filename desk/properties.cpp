#include "desk/properties.h"

#include <QAbstractButton>
#include <QAction>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QTreeWidget>
#include <algorithm>

#include "desk/dialogs.h"
#include "desk/glue.h"
#include "desk/lang.h"
#include "desk/results.h"

namespace properties {
namespace {

using props = searchservice::fileproperties;

// A size as the list shows it, with the exact count beside it.
QString size(int64_t bytes) {
  if (bytes < 0) return {};
  return results::sizetext(uint64_t(bytes)) + "  (" + QLocale().toString(qlonglong(bytes)) + ")";
}

// The file attribute bits as the letters the system's own tools show, then the number.
QString attributes(int32_t a) {
  static const std::pair<int32_t, char> letters[] = {
      {0x1, 'R'},    {0x2, 'H'},    {0x4, 'S'},    {0x10, 'D'},      {0x20, 'A'},
      {0x80, 'N'},   {0x100, 'T'},  {0x200, 'P'},  {0x400, 'L'},     {0x800, 'C'},
      {0x1000, 'O'}, {0x2000, 'I'}, {0x4000, 'E'}, {0x10000000, 'D'}};
  QString out;
  for (auto [bit, letter] : letters)
    if ((a & bit) && !out.contains(QChar(letter))) out += QChar(letter);
  const QString hex = "0x" + QString::number(uint32_t(a), 16);
  return out.isEmpty() ? hex : out + "  (" + hex + ")";
}

QString reference(int64_t record, int64_t sequence) {
  return lang::text(185).arg(record).arg(sequence);
}

const char* spacename(int8_t space) {
  static const char* const names[] = {"POSIX", "Win32", "DOS", "Win32 & DOS"};
  return names[space & 3];
}

QTreeWidgetItem* add(QTreeWidgetItem* under, const QString& label, const QString& value = {}) {
  auto* item = new QTreeWidgetItem(under, {label, value});
  item->setToolTip(1, value);
  return item;
}

void times(QTreeWidgetItem* under, const props::times& t) {
  add(under, lang::text(193), results::timetext(t.created));
  add(under, lang::text(110), results::timetext(t.modified));
  add(under, lang::text(194), results::timetext(t.mftchanged));
  add(under, lang::text(195), results::timetext(t.accessed));
}

// What a list left out, as a count.
void more(QTreeWidgetItem* under, int32_t n) {
  if (n > 0) add(under, QString::fromUtf8("…"), "+" + QLocale().toString(n));
}

void fill(QTreeWidget& tree, const props& p) {
  QTreeWidgetItem* root = tree.invisibleRootItem();
  const bool inuse = p.flags & props::recordinuse;
  add(root, lang::text(184), reference(p.entry, p.sequence));
  add(root, lang::text(186), lang::text(inuse ? 187 : 188));
  add(root, lang::text(116), size(p.size));
  add(root, lang::text(189), size(p.ondisk));
  if (p.hasstandard) add(root, lang::text(190), attributes(p.attributes));
  add(root, lang::text(191), QString::number(p.links));
  if (p.hasstandard) times(add(root, lang::text(192)), p.standard);
  for (const props::name& n : p.names) {
    QTreeWidgetItem* item =
        add(root, lang::text(108),
            results::shown(QString::fromStdU16String(n.text)) + "  (" + spacename(n.space) + ")");
    add(item, lang::text(109), results::shown(QString::fromStdU16String(n.path)));
    add(item, lang::text(196),
        reference(n.parent & 0xFFFFFFFFFFFF, int64_t(uint64_t(n.parent) >> 48)));
    times(item, n.time);
    add(item, lang::text(116), size(n.size));
  }
  more(root, p.namesmore);
  QTreeWidgetItem* streams = add(root, lang::text(197));
  for (const props::stream& s : p.streams) {
    // The unnamed stream in the notation the file system's own tools use.
    const QString name = s.name.empty() ? QString("::$DATA")
                                        : ":" + results::shown(QString::fromStdU16String(s.name));
    add(streams, name, size(s.size));
  }
  more(streams, p.streamsmore);
  if (!inuse)
    add(root, lang::text(141),
        p.reused < 0 ? QString("?")
                     : lang::text(199)
                           .arg((p.reused + 9) / 10)
                           .arg(QLocale().toString(qlonglong(p.used)))
                           .arg(QLocale().toString(qlonglong(p.mapped))));
  if (!p.runs.empty() || p.runsmore) {
    QTreeWidgetItem* clusters = add(root, lang::text(198).arg(p.clustersize));
    for (const props::run& r : p.runs)
      add(clusters, "VCN " + QString::number(r.vcn),
          r.lcn < 0 ? QString::number(r.length) + QString::fromUtf8(" × —")
                    : QString::number(r.length) + " @ LCN " + QString::number(r.lcn));
    more(clusters, p.runsmore);
  }
  // What the service could not read is said in its own words.
  for (const QString& line : QString::fromStdU16String(p.problem).split('\n', Qt::SkipEmptyParts))
    add(root, lang::text(183), line);
}

}  // namespace

std::unique_ptr<QDialog> build(QWidget* parent, const QString& name, const props& p) {
  std::unique_ptr<QWidget> w = lang::build(128, parent);
  auto* d = qobject_cast<QDialog*>(w.get());
  auto* tree = d ? d->findChild<QTreeWidget*>("c1101") : nullptr;
  if (!tree) return nullptr;
  w.release();
  std::unique_ptr<QDialog> dialog(d);
  dialog->setWindowFlag(Qt::Dialog);
  if (parent) dialog->setWindowIcon(parent->windowIcon());
  dialog->setWindowTitle(lang::text(181).arg(results::shown(name)));
  if (auto* heading = dialog->findChild<QLabel*>("c1100")) heading->setText(results::shown(name));
  if (auto* b = dialog->findChild<QDialogButtonBox*>("buttons"))
    QObject::connect(b, &QDialogButtonBox::clicked, dialog.get(), &QDialog::reject);
  tree->setColumnCount(2);
  tree->setHeaderHidden(true);
  fill(*tree, p);
  tree->expandAll();
  tree->resizeColumnToContents(0);
  tree->resizeColumnToContents(1);
  // Wide enough for the values (a long path scrolls), within a usual screen.
  const int wanted = tree->columnWidth(0) + tree->columnWidth(1) + 64;
  dialog->resize(std::clamp(wanted, dialog->width(), 1000), dialog->height());
  return dialog;
}

void show(QWidget* parent, searchservice::client& client, const QString& drive, int64_t entry,
          const QString& name) {
  props p;
  int32_t result = -1;
  const uint32_t code = client.statfile(drive.left(2).toStdU16String(), entry, p, result);
  if (code != 0) return dialogs::error(parent, glue::callerror(code));
  if (result == searchservice::resultdenied) return dialogs::error(parent, lang::text(117));
  if (result != searchservice::resultdone) {
    QString why = glue::resulttext(result);
    if (!p.problem.empty())
      why += " (" + results::shown(QString::fromStdU16String(p.problem)) + ")";
    return dialogs::error(parent, lang::text(182).arg(results::shown(name), why));
  }
  if (std::unique_ptr<QDialog> d = build(parent, name, p)) d->exec();
}

QAction* action(QWidget* parent) {
  auto* a = new QAction(lang::text(180), parent);
  a->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Return));
  a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  return a;
}

}  // namespace properties
