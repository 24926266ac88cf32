// The language modules as built: every string and template the client asks for is there, with
// the arguments and the object names the client fills in and finds.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QStatusBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>
#include <map>

#include "desk/lang.h"

namespace {

const QStringList locales = {"en_US", "zh_CN"};

// The arguments each string takes; a string not listed takes none.
const std::map<int, QSet<int>> arguments = {
    {111, {1, 2}},
    {114, {1, 2, 3}},
    {115, {1, 2}},
    {119, {1}},
    {122, {1, 2}},
    {125, {1, 2}},
    {126, {1, 2}},
    {127, {1}},
    {128, {1, 2}},
    {129, {1}},
    {142, {1, 2, 3}},
    {146, {1}},
    // the list's export
    {161, {1, 2}},
    {162, {1, 2}},
    // the properties dialog
    {181, {1}},
    {182, {1, 2}},
    {185, {1, 2}},
    {198, {1}},
    {199, {1, 2, 3}},
};

// The placeholders %1, %2, ... of a text.
QSet<int> placeholders(const QString& text) {
  QSet<int> out;
  static const QRegularExpression re(QStringLiteral("%(\\d+)"));
  for (const auto& m : re.globalMatch(text)) out.insert(m.captured(1).toInt());
  return out;
}

struct control {
  const char* name;
  const QMetaObject* type;
};

// The objects the client finds in each template, by name and class.
const std::map<int, std::vector<control>> controls = {
    {101, {{"c117", &QGroupBox::staticMetaObject},    {"c1004", &QLineEdit::staticMetaObject},
           {"c1005", &QLineEdit::staticMetaObject},   {"c1010", &QComboBox::staticMetaObject},
           {"c1006", &QPushButton::staticMetaObject}, {"c1013", &QPushButton::staticMetaObject},
           {"c1007", &QTableView::staticMetaObject},  {"c1008", &QProgressBar::staticMetaObject},
           {"a40034", &QAction::staticMetaObject},    {"a40035", &QAction::staticMetaObject},
           {"a40036", &QAction::staticMetaObject},    {"a40037", &QAction::staticMetaObject},
           {"a40046", &QAction::staticMetaObject},    {"a40047", &QAction::staticMetaObject},
           {"a40048", &QAction::staticMetaObject},    {"a40049", &QAction::staticMetaObject},
           {"a40051", &QAction::staticMetaObject},    {"a40056", &QAction::staticMetaObject},
           {"a40061", &QAction::staticMetaObject},    {"a40062", &QAction::staticMetaObject}}},
    {114, {{"c1026", &QLabel::staticMetaObject}, {"buttons", &QDialogButtonBox::staticMetaObject}}},
    {124,
     {{"c1020", &QListWidget::staticMetaObject},
      {"c1021", &QCheckBox::staticMetaObject},
      {"buttons", &QDialogButtonBox::staticMetaObject}}},
    {125, {{"buttons", &QDialogButtonBox::staticMetaObject}}},
    {128,
     {{"c1100", &QLabel::staticMetaObject},
      {"c1101", &QTreeWidget::staticMetaObject},
      {"buttons", &QDialogButtonBox::staticMetaObject}}},
    {127,
     {{"a128", &QAction::staticMetaObject},
      {"a129", &QAction::staticMetaObject},
      {"a130", &QAction::staticMetaObject}}},
};

// The mnemonic letter of a menu text ("&Open", "打开(&O)"), lower-case; 0 when it has none.
QChar mnemonic(const QString& text) {
  for (qsizetype i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '&') continue;
    if (text[i + 1] != '&') return text[i + 1].toLower();
    ++i;
  }
  return {};
}

}  // namespace

class langtest : public QObject {
  Q_OBJECT

  QString share;

  // String id is there, not blank, with exactly its arguments, each of which formats.
  static void checkstring(int id) {
    const QString text = lang::text(id);
    const QByteArray what = QByteArray::number(id) + ": " + text.toUtf8();
    QVERIFY2(!text.trimmed().isEmpty(), what);
    const auto it = arguments.find(id);
    const QSet<int> want = it == arguments.end() ? QSet<int>{} : it->second;
    QVERIFY2(placeholders(text) == want, what);
    QString formatted = text;
    for (int n = 1; n <= int(want.size()); ++n) formatted = formatted.arg("@" + QString::number(n));
    for (int n : want) QVERIFY2(formatted.contains("@" + QString::number(n)), what);
  }

  // Loads the module of locale from the build tree's share folder.
  bool load(const QString& locale) {
    QString lookedfor;
    return lang::load(QLocale(locale), &lookedfor, share);
  }

 private slots:
  void initTestCase() {
    share = QString::fromLocal8Bit(qgetenv("NV_SHARE"));
    QVERIFY2(!share.isEmpty(), "NV_SHARE names the folder of the built modules");
  }

  void cleanup() { lang::unload(); }

  void modules_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("module");
    QTest::newRow("en_US") << "en_US"
                           << "nvdesklang_en";
    QTest::newRow("zh_CN") << "zh_CN"
                           << "nvdesklang_zh_cn";
    QTest::newRow("zh_TW falls back to English") << "zh_TW"
                                                 << "nvdesklang_en";
    QTest::newRow("fr_FR falls back to English") << "fr_FR"
                                                 << "nvdesklang_en";
  }

  void modules() {
    QFETCH(QString, locale);
    QFETCH(QString, module);
    QString lookedfor;
    QVERIFY(lang::load(QLocale(locale), &lookedfor, share));
    QCOMPARE(lang::module(), module);
    QCOMPARE(lookedfor, "nvdesklang_" + locale.toLower());
  }

  void candidates() {
    QCOMPARE(lang::candidates(QLocale("zh_CN")),
             QStringList({"nvdesklang_zh_cn", "nvdesklang_zh", "nvdesklang_en"}));
    QCOMPARE(lang::candidates(QLocale("en_US")),
             QStringList({"nvdesklang_en_us", "nvdesklang_en"}));
  }

  // A folder without modules fails and names the module of the locale, leaving no strings.
  void missing() {
    QTemporaryDir empty;
    QVERIFY(empty.isValid());
    QString lookedfor;
    QVERIFY(!lang::load(QLocale("fr_FR"), &lookedfor, empty.path()));
    QCOMPARE(lookedfor, "nvdesklang_fr_fr");
    QCOMPARE(lang::module(), QString());
    QVERIFY(lang::text(106).isNull());
  }

  void strings_data() {
    QTest::addColumn<QString>("locale");
    for (const QString& l : locales) QTest::newRow(qPrintable(l)) << l;
  }

  // Every string is there, with exactly its arguments, each of which formats.
  void strings() {
    QFETCH(QString, locale);
    QVERIFY(load(locale));
    for (int id = 103; id <= 162 && !QTest::currentTestFailed(); ++id) checkstring(id);
    // the properties dialog's
    for (int id = 180; id <= 199 && !QTest::currentTestFailed(); ++id) checkstring(id);
    // A drive entry is cut at its first space to give the root; the TAB sets the free space off.
    const QString drive = lang::text(126);
    QVERIFY(drive.startsWith("%1 "));
    QVERIFY(drive.contains('\t'));
    QCOMPARE(drive.arg("C:\\").arg(42).section(' ', 0, 0), "C:\\");
    QCOMPARE(lang::text(130), "Nuvrel");
    // The drive entries and the folder-browsing entry are told apart by their text.
    QVERIFY(!lang::text(124).contains('\t'));
  }

  void templates_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<int>("id");
    for (const QString& l : locales)
      for (const auto& [id, _] : controls) QTest::addRow("%s %d", qPrintable(l), id) << l << id;
  }

  // Each template builds, as the class the client treats it as, with every named control.
  void templates() {
    QFETCH(QString, locale);
    QFETCH(int, id);
    QVERIFY(load(locale));
    std::unique_ptr<QWidget> w = lang::build(id);
    QVERIFY(w);
    const QMetaObject* root = id == 101   ? &QMainWindow::staticMetaObject
                              : id == 127 ? &QWidget::staticMetaObject
                                          : &QDialog::staticMetaObject;
    QVERIFY(w->metaObject()->inherits(root));
    for (const control& c : controls.at(id)) {
      QObject* o = w->findChild<QObject*>(c.name);
      QVERIFY2(o, c.name);
      QVERIFY2(o->metaObject()->inherits(c.type), c.name);
    }
    auto buttons = w->findChild<QDialogButtonBox*>("buttons");
    switch (id) {
      case 101:
        mainwindow(qobject_cast<QMainWindow*>(w.get()));
        break;
      case 114: {
        QCOMPARE(placeholders(w->findChild<QLabel*>("c1026")->text()), QSet<int>{1});
        QCOMPARE(buttons->standardButtons(), QDialogButtonBox::Ok);
        // The picture is drawn at (10, 10), 128 x 128: no control may cover it.
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        for (QWidget* child : w->findChildren<QWidget*>())
          QVERIFY2(!child->geometry().intersects(QRect(10, 10, 128, 128)),
                   qPrintable(child->objectName()));
        break;
      }
      case 124:
        QCOMPARE(buttons->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        break;
      case 125:
        QCOMPARE(buttons->standardButtons(), QDialogButtonBox::Close);
        break;
      case 127: {
        const QList<QMenu*> menus = w->findChildren<QMenu*>();
        QCOMPARE(menus.size(), 1);
        QStringList names;
        for (QAction* a : menus[0]->actions()) names << a->objectName();
        QCOMPARE(names, QStringList({"a128", "a129", "a130"}));
        QVERIFY(distinctmnemonics(menus[0]->actions()));
        break;
      }
    }
  }

 private:
  // True when each action has a mnemonic and no two share one.
  static bool distinctmnemonics(const QList<QAction*>& actions) {
    QSet<QChar> seen;
    for (QAction* a : actions) {
      if (a->isSeparator()) continue;
      const QChar m = mnemonic(a->text());
      if (m.isNull() || seen.contains(m)) {
        qWarning() << "mnemonic of" << a->text();
        return false;
      }
      seen.insert(m);
    }
    return true;
  }

  void mainwindow(QMainWindow* w) {
    QVERIFY(w);
    QCOMPARE(w->windowTitle(), "Nuvrel");
    QVERIFY(w->findChild<QComboBox*>("c1010")->isEditable());

    // Every command is on the menu bar, the modes are checkable, and the program alone gives
    // shortcuts.
    QVERIFY(distinctmnemonics(w->menuBar()->actions()));
    QSet<QString> onmenu;
    for (QAction* top : w->menuBar()->actions()) {
      QVERIFY(top->menu());
      QVERIFY(distinctmnemonics(top->menu()->actions()));
      for (QAction* a : top->menu()->actions()) onmenu.insert(a->objectName());
    }
    const QSet<QString> checkable = {"a40035", "a40046", "a40047", "a40048", "a40061"};
    for (const control& c : controls.at(101)) {
      auto a = qobject_cast<QAction*>(w->findChild<QObject*>(c.name));
      if (!a) continue;
      QVERIFY2(onmenu.contains(c.name), c.name);
      QCOMPARE(a->isCheckable(), checkable.contains(c.name));
      QVERIFY2(a->shortcut().isEmpty(), c.name);
    }

    // The form's fields sit in the frame; the buttons are the central widget's own, over the
    // frame's lower part, which the fields must leave free.
    QWidget* central = w->centralWidget();
    auto frame = w->findChild<QGroupBox*>("c117");
    for (const char* name : {"c1004", "c1005", "c1010"})
      QVERIFY2(frame->isAncestorOf(w->findChild<QWidget*>(name)), name);
    for (const char* name : {"c117", "c1006", "c1007", "c1008", "c1013"})
      QCOMPARE(w->findChild<QWidget*>(name)->parentWidget(), central);
    w->statusBar();  // the program adds one, which takes its height from the central widget
    w->resize(900, 560);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    const int H = central->height();
    frame->setGeometry(9, 10, 255, H - 48);
    QCoreApplication::processEvents();
    auto path = w->findChild<QWidget*>("c1010");
    const int bottom = path->mapTo(central, QPoint(0, path->height())).y();
    QVERIFY2(bottom < H - 122, qPrintable(QString("fields end at %1 of %2").arg(bottom).arg(H)));
  }
};

QTEST_MAIN(langtest)
#include "lang_test.moc"
