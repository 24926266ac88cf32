/*
 * Shows the client's modal boxes. Each runs its own event loop through exec, so a call returns
 * only after the user has closed the box, and locals and references used by its handlers stay
 * valid until then. Template dialogs are found by number and their controls by object name; when a
 * template is missing, the call returns without showing anything.
 */
#include "desk/dialogs.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPixmap>
#include <memory>

#include "desk/lang.h"
#include "desk/results.h"
#include "rpc/searchservice.h"

namespace dialogs {

namespace {

// A dialog template of the module; null when it has none or it is no dialog.
std::unique_ptr<QDialog> dialog(int id, QWidget* parent) {
  std::unique_ptr<QWidget> w = lang::build(id, parent);
  // The class is tested while w still owns the widget, so one of another class is freed on return;
  // release comes only after the test.
  if (!qobject_cast<QDialog*>(w.get())) return nullptr;
  auto* d = static_cast<QDialog*>(w.release());
  // Makes it a window of its own even if the builder's parenting cleared the window flags;
  // otherwise it would be drawn inside parent.
  d->setWindowFlag(Qt::Dialog);
  if (parent) d->setWindowIcon(parent->windowIcon());
  if (auto* b = d->findChild<QDialogButtonBox*>("buttons")) {
    QObject::connect(b, &QDialogButtonBox::accepted, d, &QDialog::accept);
    QObject::connect(b, &QDialogButtonBox::rejected, d, &QDialog::reject);
    // A Close button is neither accept nor reject in every style: any click ends the dialog.
    QObject::connect(b, &QDialogButtonBox::clicked, d, [d, b](QAbstractButton* button) {
      // Accept buttons are left to the accepted signal; rejecting here too would compete with it.
      if (b->buttonRole(button) != QDialogButtonBox::AcceptRole) d->reject();
    });
  }
  return std::unique_ptr<QDialog>(d);
}

}  // namespace

void error(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::Critical, lang::text(130), text, QMessageBox::Ok, parent);
  box.exec();
}

void skipped(QWidget* parent, const QStringList& paths) {
  QStringList shown;
  for (const QString& p : paths) shown << results::shown(p);
  QMessageBox box(QMessageBox::Information, lang::text(130), lang::text(146).arg(paths.size()),
                  QMessageBox::Ok, parent);
  box.setDetailedText(shown.join('\n'));
  box.exec();
}

void about(QWidget* parent) {
  std::unique_ptr<QDialog> d = dialog(114, parent);
  if (!d) return;
  if (auto* label = d->findChild<QLabel*>("c1026")) label->setText(label->text().arg(NV_VERSION));
  QPixmap picture(":/nvdesk/about.png");
  if (!picture.isNull()) {
    // The label belongs to the dialog, which deletes it. It is added before exec because a child
    // added to a visible widget stays hidden until shown.
    auto* p = new QLabel(d.get());
    p->setObjectName("picture");
    p->setPixmap(picture);
    p->setGeometry(10, 10, picture.width(), picture.height());
  }
  d->exec();
}

void information(QWidget* parent) {
  if (std::unique_ptr<QDialog> d = dialog(125, parent)) d->exec();
}

void drives(QWidget* parent, searchservice::client& client) {
  std::unique_ptr<QDialog> d = dialog(124, parent);
  if (!d) return;
  auto* list = d->findChild<QListWidget*>("c1020");
  auto* check = d->findChild<QCheckBox*>("c1021");
  if (!list || !check) return;
  // The box says what the service found; the user does not tick it.
  check->setAttribute(Qt::WA_TransparentForMouseEvents);
  check->setFocusPolicy(Qt::NoFocus);
  std::optional<std::u16string> letters;
  int32_t result = -1;
  // If the call fails, the dialog still opens, with an empty list.
  if (client.drives(searchservice::drivesntfs, letters, result) == 0 && letters) {
    // Letters "CD" give the entries "C:\" and "D:\".
    for (char16_t c : *letters) list->addItem(QString(QChar(c)) + ":\\");
  }
  QObject::connect(list, &QListWidget::currentTextChanged, d.get(),
                   [&client, check](const QString& text) {
                     int8_t ok = 0;
                     // No selection or a failed call clears the box, whatever ok held.
                     if (text.isEmpty() || client.checkdrive(text.toStdU16String(), ok) != 0)
                       ok = 0;
                     check->setChecked(ok != 0);
                   });
  d->exec();
}

}  // namespace dialogs
