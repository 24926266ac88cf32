// nvdesk end to end: the real window (offscreen) against the real nvengine on the sample volume
// and on a folder drive, compared with what nvfind says; a scripted service where a test needs a
// search that waits for its Stop. Runs on a session bus of its own (dbus-run-session).
//
// Some cases run in a second process of this program (as another user, or at another scale):
// the parent passes its service through NVDESK_TEST_* variables and checks the child's status.
#include <sys/resource.h>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>
#include <QUrl>
#include <QtTest>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "desk/cells.h"
#include "desk/glue.h"
#include "desk/instance.h"
#include "desk/lang.h"
#include "desk/mainwindow.h"
#include "desk/results.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "rpc/server.h"
#include "tests/support/command.h"
#include "tests/support/engine.h"
#include "tests/support/fixtures.h"
#include "tests/support/oracle.h"

namespace {

bool child() {
  return qEnvironmentVariableIsSet("NVDESK_TEST_CHILD");
}

// Answers every message box that opens (as a user pressing OK) and keeps its text.
class boxes : public QObject {
 public:
  boxes() {
    connect(&timer_, &QTimer::timeout, this, [this] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box && box->isVisible()) {
          texts << box->text();
          details << box->detailedText();
          box->accept();
        }
      }
    });
    timer_.start(20);
  }
  QStringList texts;
  QStringList details;

 private:
  QTimer timer_;
};

// Receives what the file manager is asked to show.
class filemanager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
 public:
  QStringList shown;
 public slots:
  void ShowItems(const QStringList& uris, const QString&) { shown << uris; }
};

// Catches what the desktop is asked to open.
class opener : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public slots:
  void open(const QUrl& url) { opened << url; }
};

// A service whose search sends a start, a few rows, and then waits for its cancel before it
// sends the end: a Stop always finds the search running.
class waitingservice : public searchservice::procedures {
 public:
  std::mutex mu;
  std::condition_variable cv;
  int cancels = 0;
  bool released = false;
  bool holdsearch = true;
  // recover sends `piece` bytes of 'r' (more set) and, for holdentry, waits for a cancel before
  // it ends the call without a last piece; for any other record it sends the last piece.
  size_t piece = 4096;
  int64_t holdentry = -1;
  // recoverfile of this record sends one piece, the rest as a hole, and ends incomplete.
  int64_t partialentry = -1;
  int32_t flagsseen = 0;  // the last search's flags
  // What describedrive says of C:'s index ("": nothing, as a service without indexes).
  std::string indexstate;
  // A search for this name (an index search, say) sends its rows, then waits for its cancel.
  std::u16string holdname;
  int searches = 0;
  // The names of the rows a search sends (in C:\), entries 40, 41, ...; found0.txt to
  // found2.txt when empty.
  std::vector<std::u16string> names;

  int32_t drives(rpc::call&, int32_t, std::u16string& out) override {
    out = u"C";
    return 0;
  }
  void syncdrives(rpc::call&) override {}
  int32_t buildindex(rpc::call&, std::u16string_view, int32_t) override { return 0; }
  int8_t checkdrive(rpc::call&, std::u16string_view) override { return 1; }
  int32_t describedrive(rpc::call&, std::u16string_view, std::u16string& text) override {
    text = u"source=/dev/null\nformat=raw\n";
    if (!indexstate.empty()) text += text::toutf16("index=" + indexstate + "\n");
    return searchservice::resultdone;
  }
  int32_t search(rpc::call& c, std::u16string_view, std::u16string_view file, std::u16string_view,
                 int32_t flags) override {
    flagsseen = flags;
    ++searches;
    // An index search names its rows after the pattern: an answer tells which call it is.
    if (flags & searchservice::flagindex) {
      for (int i = 0; i < 3; ++i) {
        std::u16string path =
            u"C:\\" + std::u16string(file) + u"-" + text::toutf16(std::to_string(i)) + u".txt";
        searchservice::result r;
        r.entry = 60 + i;
        r.path = path;
        r.nameoffset = 3;
        r.size = 1;
        if (!searchservice::onresult(c, r)) return 0;
      }
      if (file == holdname) {
        c.settle();
        std::unique_lock hold(mu);
        const int before = cancels;
        cv.wait_for(hold, std::chrono::seconds(20), [&] { return cancels > before || released; });
      }
      searchservice::result end;
      end.entry = -1;
      searchservice::onresult(c, end);
      return 0;
    }
    searchservice::result start;
    start.total = 100;
    if (!searchservice::onresult(c, start)) return 0;
    const int rows = names.empty() ? 3 : int(names.size());
    for (int i = 0; i < rows; ++i) {
      std::u16string path = names.empty()
                                ? u"C:\\found" + text::toutf16(std::to_string(i)) + u".txt"
                                : u"C:\\" + names[size_t(i)];
      searchservice::result r;
      r.entry = 40 + i;
      r.path = path;
      r.nameoffset = 3;
      r.size = 10;
      r.time = 130386567020000000LL;
      if (flags & searchservice::flagreuse) r.reused = i == 0 ? 0 : i == 1 ? 371 : 1000;
      if (!searchservice::onresult(c, r)) return 0;
    }
    if (holdsearch) {
      c.settle();
      std::unique_lock hold(mu);
      cv.wait(hold, [&] { return cancels > 0 || released; });
    }
    searchservice::result end;
    end.entry = -1;
    searchservice::onresult(c, end);
    return 0;
  }
  void cancel(rpc::call&) override {
    std::lock_guard hold(mu);
    ++cancels;
    cv.notify_all();
  }
  int32_t recoverfile(rpc::call& c, std::u16string_view drive, int64_t entry, uint64_t context,
                      int32_t flags, recoverreport& report) override {
    if (entry != partialentry)
      return procedures::recoverfile(c, drive, entry, context, flags, report);
    const std::vector<uint8_t> bytes(piece, 'r');
    searchservice::onrecovered(c, bytes, 1, context);
    searchservice::onrecoveredhole(c, 4096, context);
    searchservice::onrecovered(c, {}, 0, context);
    report.lost = 4096;
    report.reason = u"a data run lies beyond the end of the volume";
    return searchservice::resultincomplete;
  }
  int32_t recover(rpc::call& c, std::u16string_view, int64_t entry, uint64_t context) override {
    const std::vector<uint8_t> bytes(piece, 'r');
    if (!searchservice::onrecovered(c, bytes, 1, context)) return 0;
    if (entry == holdentry) {
      // Held until cancelled, or for a while: a client that cannot cancel (its window frozen
      // in the call) still gets its call back, and its test fails instead of hanging.
      c.settle();
      std::unique_lock hold(mu);
      cv.wait_for(hold, std::chrono::seconds(10), [&] { return cancels > 0 || released; });
      return 0;
    }
    searchservice::onrecovered(c, bytes, 0, context);
    return 0;
  }
};

// The waiting service on a socket of its own, for as long as the object lives.
class scriptedserver {
 public:
  explicit scriptedserver(const QString& folder) {
    QDir().mkpath(folder);
    socket = (folder + "/NVS").toStdString();
    rpc::server::reset();
    ok = rpc::server::useendpoint(socket, 10) == 0;
    rpc::server::registerinterface(searchservice::id, searchservice::serverstub(service));
    listener_ = std::thread([] { rpc::server::listen(); });
  }
  ~scriptedserver() {
    {
      std::lock_guard hold(service.mu);
      service.released = true;
      service.cv.notify_all();
    }
    rpc::server::stoplistening();
    listener_.join();
  }
  waitingservice service;
  std::string socket;
  bool ok = false;

 private:
  std::thread listener_;
};

QStringList lines(const std::string& s) {
  return QString::fromStdString(s).split('\n', Qt::SkipEmptyParts);
}

}  // namespace

class desktest : public QObject {
  Q_OBJECT

 private:
  running::engine engine_;
  QTemporaryDir home_;
  QString folderdrive_;  // D:, a folder the service walks
  QString share_, shots_;

  template <class T>
  static T* find(desk::mainwindow& w, const char* name) {
    return w.window()->findChild<T*>(name);
  }

  std::string endpoint() const {
    return child() ? qEnvironmentVariable("NVDESK_TEST_ENDPOINT").toStdString()
                   : engine_.endpoint();
  }

  // A started window of the service's, shown at the module's size.
  std::unique_ptr<desk::mainwindow> open(const std::string& at = {}) {
    auto w = std::make_unique<desk::mainwindow>(at.empty() ? endpoint() : at);
    if (!w->start()) return nullptr;
    w->window()->resize(1000, 600);
    w->window()->show();
    return w;
  }

  // Fills the form, presses Search and waits for the end.
  static bool search(desk::mainwindow& w, const QString& path, const QString& name,
                     const QString& content = {}) {
    find<QLineEdit>(w, "c1004")->setText(name);
    find<QLineEdit>(w, "c1005")->setText(content);
    auto* combo = find<QComboBox>(w, "c1010");
    int i = combo->findText(path, Qt::MatchStartsWith);
    if (i >= 0)
      combo->setCurrentIndex(i);
    else
      combo->setEditText(path);
    QSignalSpy ended(&w, &desk::mainwindow::searchended);
    find<QPushButton>(w, "c1006")->click();
    return ended.wait(60000);
  }

  // The full paths the list shows, top to bottom.
  static QStringList shown(desk::mainwindow& w) {
    QStringList out;
    for (int r = 0; r < w.model().rowCount(); ++r) out << w.model().index(r, 3).data().toString();
    return out;
  }

  static void clickrow(desk::mainwindow& w, int row, Qt::KeyboardModifiers mods = {}) {
    auto* list = find<QTableView>(w, "c1007");
    QRect cell = list->visualRect(w.model().index(row, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, mods, cell.center());
  }

  void shot(QWidget* w, const QString& name) {
    QDir().mkpath(shots_);
    QVERIFY(w->grab().save(shots_ + "/" + name + ".png"));
  }

  // The rows of the properties dialog that opens for the result with record entry (selected,
  // then Alt+Enter), each as its labels from the top ("Name/Path") and its value, in order;
  // shot: a picture of the dialog by that name. Empty when no dialog opened.
  std::vector<std::pair<QString, QString>> properties(desk::mainwindow& w, int64_t entry,
                                                      const QString& shot = {}) {
    std::vector<std::pair<QString, QString>> rows;
    int row = -1;
    for (int r = 0; r < w.model().rowCount(); ++r)
      if (w.store().at(w.model().rownumber(r)).entry == entry) row = r;
    if (row < 0) return rows;
    clickrow(w, row);
    // Polled: the dialog opens once the service has answered.
    QTimer poll;
    poll.setInterval(50);
    int tries = 0;
    connect(&poll, &QTimer::timeout, this, [&] {
      auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      auto* tree = d ? d->findChild<QTreeWidget*>("c1101") : nullptr;
      if (!tree) {
        if (++tries > 200) poll.stop();
        return;
      }
      poll.stop();
      std::function<void(QTreeWidgetItem*, const QString&)> walk = [&](QTreeWidgetItem* item,
                                                                       const QString& above) {
        for (int i = 0; i < item->childCount(); ++i) {
          QTreeWidgetItem* c = item->child(i);
          const QString label = above.isEmpty() ? c->text(0) : above + "/" + c->text(0);
          rows.emplace_back(label, c->text(1));
          walk(c, label);
        }
      };
      walk(tree->invisibleRootItem(), {});
      if (!shot.isEmpty()) {
        QTest::qWait(100);
        this->shot(d, shot);
      }
      d->reject();
    });
    poll.start();
    // The key is the list's: it goes where the focus is, as a user's would.
    QApplication::setActiveWindow(w.window());
    find<QTableView>(w, "c1007")->setFocus();
    QTest::keyClick(find<QTableView>(w, "c1007"), Qt::Key_Return, Qt::AltModifier);
    poll.stop();
    return rows;
  }

  // An istat time ("2023-03-14 09:26:53.000000000 (UTC)") as a FILETIME.
  static int64_t filetime(const std::string& t) {
    struct tm tm = {};
    unsigned long long ns = 0;
    if (sscanf(t.c_str(), "%d-%d-%d %d:%d:%d.%llu", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
               &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ns) != 7)
      return 0;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return (int64_t(timegm(&tm)) + 11644473600LL) * 10000000 + int64_t(ns / 100);
  }

  // Runs one test function of this program in a child process, with extra environment and a
  // command in front (setpriv, to run as another user); returns its exit status.
  int runchild(const QString& function, const QStringList& env, const QStringList& prefix = {}) {
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("NVDESK_TEST_CHILD", "1");
    e.insert("NVDESK_TEST_ENDPOINT", QString::fromStdString(engine_.endpoint()));
    e.insert("NVDESK_TEST_HOME", home_.path());
    for (const QString& kv : env) e.insert(kv.section('=', 0, 0), kv.section('=', 1));
    p.setProcessEnvironment(e);
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    QStringList args = prefix;
    args << QCoreApplication::applicationFilePath() << function;
    p.start(args.takeFirst(), args);
    if (!p.waitForFinished(120000)) return -1;
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  }

 private slots:
  void initTestCase() {
    share_ = qEnvironmentVariable("NV_SHARE");
    QVERIFY2(!share_.isEmpty(), "NV_SHARE is not set");
    shots_ = qEnvironmentVariable("NV_BIN") + "/../screenshots";
    QVERIFY(home_.isValid());
    QString why;
    QLocale locale(qEnvironmentVariable("NVDESK_TEST_LOCALE", "en_US"));
    QVERIFY(lang::load(locale, &why, share_));
    if (child()) {
      qputenv("NUVREL_HKCU", (qEnvironmentVariable("NVDESK_TEST_HOME") + "/child.reg").toUtf8());
      registry::reload();
      return;
    }
    qputenv("NUVREL_HKCU", (home_.path() + "/nvdesk.reg").toUtf8());
    // D: is a folder: files on it have a local path, for the commands that open them.
    folderdrive_ = home_.path() + "/drive d";
    QVERIFY(QDir().mkpath(folderdrive_ + "/a b"));
    std::ofstream(QString(folderdrive_ + "/a b/x.txt").toStdString()) << "hello\n";
    std::string err;
    const std::string sample = fixtures::image("sample", &err);
    QVERIFY2(!sample.empty(), err.c_str());
    QVERIFY2(engine_.start({{"C:", sample}, {"D:", folderdrive_.toStdString()}}, "", &err),
             err.c_str());
    // The client reads the same drive map (for the folder drive's local paths).
    qputenv("NUVREL_HKLM", QByteArray::fromStdString(engine_.settingsfile()));
    registry::reload();
  }

  // A search fills the list with the rows nvfind gives for the same query, and says how many.
  void searchShowsWhatNvfindFinds() {
    if (child()) QSKIP("parent only");
    struct {
      int kind;
      QString path, pattern;
      std::vector<std::string> nvfind;
    } cases[] = {
        {desk::cmdliteral, "C:\\", "report", {"-q", "C:", "report"}},
        {desk::cmdwildcard, "C:\\", "*.png;*.pdf", {"-q", "-g", "C:", "*.png;*.pdf"}},
        {desk::cmdregex, "C:\\Users", "^n.*e$", {"-q", "-r", "C:\\Users", "^n.*e$"}},
    };
    auto w = open();
    QVERIFY(w);
    for (const auto& c : cases) {
      w->run(c.kind);
      QVERIFY(search(*w, c.path, c.pattern));
      std::string out;
      QCOMPARE(engine_.nvfind(c.nvfind, &out) <= 1, true);
      QStringList want = lines(out), got = shown(*w);
      want.sort();
      got.sort();
      QCOMPARE(got, want);
      QVERIFY(!got.isEmpty() || c.kind == desk::cmdregex);
      QVERIFY(w->window()->statusBar()->findChildren<QLabel*>().front()->text().contains(
          QString::number(got.size())));
    }
    w->run(desk::cmdwildcard);
    QVERIFY(search(*w, "C:\\", "*"));
    shot(w->window(), "main-en");
  }

  // A folder's size cell is blank (on an NTFS volume and on a walked folder), a file's is not.
  void foldersShowNoSize() {
    if (child()) QSKIP("parent only");
    auto w = open();
    QVERIFY(w);
    w->run(desk::cmdwildcard);
    auto sizes = [&]() {
      std::map<QString, QString> out;
      for (int r = 0; r < w->model().rowCount(); ++r)
        out[w->model().index(r, 3).data().toString()] = w->model().index(r, 2).data().toString();
      return out;
    };
    QVERIFY(search(*w, "C:\\", "Documents;Secret recipe.txt"));
    std::map<QString, QString> c = sizes();
    QCOMPARE(c.count("C:\\Documents"), size_t(1));
    QCOMPARE(c["C:\\Documents"], QString());
    for (const auto& [path, size] : c)
      if (path.endsWith(".txt")) QVERIFY2(size.endsWith("KB"), qPrintable(path));
    QVERIFY(search(*w, "D:\\", "*"));
    std::map<QString, QString> d = sizes();
    QCOMPARE(d["D:\\a b"], QString());
    QCOMPARE(d["D:\\a b\\x.txt"], QString("1 KB"));
  }

  // Browse Folder selects an entry of the list only when it is the chosen folder itself, not
  // one whose name begins with it.
  void browseSelectsTheSameFolderOnly() {
    if (child()) QSKIP("parent only");
    auto w = open();
    QVERIFY(w);
    auto* combo = find<QComboBox>(*w, "c1010");
    const int browse = combo->count() - 1;  // the last entry after the drives
    QString chosen;
    w->choosefolder = [&](QWidget*, const QString&) { return chosen; };
    auto pick = [&](const QString& folder) {
      chosen = folder;
      combo->setCurrentIndex(browse);
      emit combo->activated(browse);
      return combo->currentText();
    };
    QCOMPARE(pick("/nowhere/bobby"), QString("/nowhere/bobby"));
    QCOMPARE(pick("/nowhere/bob"), QString("/nowhere/bob"));
    QCOMPARE(pick("/nowhere/bobby"), QString("/nowhere/bobby"));
    QCOMPARE(combo->count(), browse + 3);  // each folder once
  }

  // The first click on a column shows the down arrow: names A to Z, sizes and times greatest
  // first; the second click reverses.
  void sortingByEachColumn() {
    if (child()) QSKIP("parent only");
    auto w = open();
    QVERIFY(w);
    w->run(desk::cmdwildcard);
    QVERIFY(search(*w, "C:\\", "*"));
    QVERIFY(w->model().rowCount() > 20);
    QHeaderView* header = find<QTableView>(*w, "c1007")->horizontalHeader();
    auto value = [&](int row, int column) -> QVariant {
      const results::store::row r = w->store().at(w->model().rownumber(row));
      if (column == 1) return qlonglong(r.time);
      if (column == 2) return qulonglong(r.size + 1);  // a folder's nosize sorts as 0, lowest
      return r.name.toString();
    };
    for (int column : {2, 1, 0}) {
      for (int direction : {1, -1}) {
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(column) + 5, 5));
        QCOMPARE(header->sortIndicatorSection(), column);
        QCOMPARE(header->sortIndicatorOrder(),
                 direction == 1 ? Qt::AscendingOrder : Qt::DescendingOrder);
        for (int r = 1; r < w->model().rowCount(); ++r) {
          QVariant a = value(r - 1, column), b = value(r, column);
          int order;
          if (column == 0)
            order = QString::compare(a.toString(), b.toString(), Qt::CaseInsensitive);
          else
            order = a.toULongLong() == b.toULongLong()
                        ? 0
                        : (a.toULongLong() > b.toULongLong() ? -1 : 1);
          // down arrow: names ascend, numbers descend (greatest first); up arrow reverses
          if (direction == -1) order = -order;
          QVERIFY2(order <= 0, qPrintable(QString("column %1 direction %2 rows %3, %4: %5 / %6")
                                              .arg(column)
                                              .arg(direction)
                                              .arg(r - 1)
                                              .arg(r)
                                              .arg(a.toString(), b.toString())));
        }
      }
    }
  }

  // F2 clears the form and the results; Ctrl+1/2/3 pick the pattern kind, which a new start
  // restores from the settings file (and the wildcard kind without one).
  void keysAndTheKeptPatternKind() {
    if (child()) QSKIP("parent only");
    QFile::remove(home_.path() + "/nvdesk.reg");
    registry::reload();
    {
      auto w = open();
      QVERIFY(w);
      QCOMPARE(w->engine(), int(searchservice::flagwildcard));
      QVERIFY(QTest::qWaitForWindowActive(w->window()));
      QVERIFY(search(*w, "C:\\", "report*"));
      QVERIFY(w->model().rowCount() > 0);
      QTest::keyClick(w->window(), Qt::Key_F2);
      QCOMPARE(w->model().rowCount(), 0);
      QCOMPARE(find<QLineEdit>(*w, "c1004")->text(), QString());
      QCOMPARE(QApplication::focusWidget(), find<QLineEdit>(*w, "c1004"));
      struct {
        Qt::Key key;
        int engine, action;
      } keys[] = {{Qt::Key_2, searchservice::flagregex, desk::cmdregex},
                  {Qt::Key_3, 0, desk::cmdliteral},
                  {Qt::Key_1, searchservice::flagwildcard, desk::cmdwildcard},
                  {Qt::Key_2, searchservice::flagregex, desk::cmdregex}};
      for (const auto& k : keys) {
        QTest::keyClick(w->window(), k.key, Qt::ControlModifier);
        QCOMPARE(w->engine(), k.engine);
        QAction* a = w->window()->findChild<QAction*>("a" + QString::number(k.action));
        QVERIFY(a->isChecked());
        // the status bar names the kind as the menu does, without its '&'
        QCOMPARE(w->window()->statusBar()->findChildren<QLabel*>().back()->text(),
                 QString(a->text()).remove('&'));
      }
      w->save();
    }
    registry::reload();
    auto again = open();
    QVERIFY(again);
    QCOMPARE(again->engine(), int(searchservice::flagregex));
  }

  // A person types a word in File name and presses Enter: the search starts, and with the
  // wildcard kind a word without '*' or '?' finds the names that contain it, as literal text
  // and nvfind's default do. Enter starts it from the other fields of the form too.
  void typeAWordAndPressEnter() {
    if (child()) QSKIP("parent only");
    auto w = open();
    QVERIFY(w);
    QVERIFY(QTest::qWaitForWindowActive(w->window()));
    w->run(desk::cmdwildcard);
    auto* name = find<QLineEdit>(*w, "c1004");
    auto* list = find<QTableView>(*w, "c1007");
    list->setFocus();
    QTest::keyClick(w->window(), Qt::Key_F, Qt::ControlModifier);
    QCOMPARE(QApplication::focusWidget(), name);
    QSignalSpy ended(w.get(), &desk::mainwindow::searchended);
    QTest::keyClicks(QApplication::focusWidget(), "report");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QVERIFY(ended.count() == 1 || ended.wait(60000));
    QCOMPARE(w->engine(), int(searchservice::flagwildcard));
    std::string out;
    QCOMPARE(engine_.nvfind({"-q", "C:", "report"}, &out), 0);
    QStringList want = lines(out), got = shown(*w);
    want.sort();
    got.sort();
    QCOMPARE(got, want);
    for (const char* path :
         {"C:\\Documents\\Reports", "C:\\Documents\\Reports\\Annual Report 2022.txt",
          "C:\\Projects\\scripts\\report.py"})
      QVERIFY2(got.contains(path), path);
    shot(w->window(), "enter-report-en");
    // A pattern with a wildcard keeps its whole-name meaning.
    name->setText("report*");
    QTest::keyClick(name, Qt::Key_Enter);  // the keypad's Enter as well
    QVERIFY(ended.count() == 2 || ended.wait(60000));
    got = shown(*w);
    QVERIFY(!got.isEmpty());
    for (const QString& p : got)
      QVERIFY2(p.section('\\', -1).startsWith("report", Qt::CaseInsensitive), qPrintable(p));
    // Enter in the content text and in the path box searches too.
    int searches = 2;
    for (QWidget* field : {static_cast<QWidget*>(find<QLineEdit>(*w, "c1005")),
                           static_cast<QWidget*>(find<QComboBox>(*w, "c1010")->lineEdit())}) {
      field->setFocus();
      QTest::keyClick(field, Qt::Key_Return);
      ++searches;
      QVERIFY2(ended.count() == searches || ended.wait(60000), field->metaObject()->className());
    }
  }

  // On a drive with an index, keys in the name field search the index once typing pauses:
  // each answer is what nvfind --index gives and replaces the last, the status bar says the
  // index answered, and Enter still searches the volume. A drive without an index, or a form
  // with a content text, waits for Enter as before.
  void typingAnswersFromTheIndex() {
    if (child()) QSKIP("parent only");
    running::engine indexed;
    QTemporaryDir where;
    std::string err;
    const std::string sample = fixtures::image("sample", &err);
    QVERIFY2(!sample.empty(), err.c_str());
    QVERIFY2(indexed.start({{"C:", sample}, {"D:", folderdrive_.toStdString()}},
                           "\"IndexLocation\"=\"" + where.path().toStdString() + "\"\n", &err),
             err.c_str());
    std::string out;
    QCOMPARE(indexed.nvfind({"-q", "--build-index", "C:"}, &out), 0);
    auto w = open(indexed.endpoint());
    QVERIFY(w);
    w->run(desk::cmdwildcard);
    auto* name = find<QLineEdit>(*w, "c1004");
    auto* combo = find<QComboBox>(*w, "c1010");
    auto* status = w->window()->statusBar()->findChildren<QLabel*>().front();
    combo->setCurrentIndex(combo->findText("C:", Qt::MatchStartsWith));
    name->setFocus();
    QSignalSpy typed(w.get(), &desk::mainwindow::typedended);
    QSignalSpy ended(w.get(), &desk::mainwindow::searchended);
    const auto indexanswer = [&](const std::string& pattern) {
      std::string lines_;
      indexed.nvfind({"-q", "-i", "C:", pattern}, &lines_);
      QStringList want = lines(lines_);
      want.sort();
      return want;
    };
    const auto got = [&] {
      QStringList g = shown(*w);
      g.sort();
      return g;
    };
    QTest::keyClicks(name, "report");
    QVERIFY(typed.wait(20000));
    QCOMPARE(typed.count(), 1);  // the keys came faster than the pause: one call
    QVERIFY(w->typed());
    QVERIFY(got().contains("C:\\Projects\\scripts\\report.py"));
    QCOMPARE(got(), indexanswer("report"));
    QVERIFY2(status->text().contains(lang::text(150)), qPrintable(status->text()));
    QVERIFY(w->indexstate('C').startsWith("current") || w->indexstate('C').startsWith("as of"));
    shot(w->window(), "typing-en");
    QTest::keyClicks(name, ".py");
    QVERIFY(typed.wait(20000));
    QCOMPARE(got(), QStringList{"C:\\Projects\\scripts\\report.py"});
    QCOMPARE(got(), indexanswer("report.py"));
    QCOMPARE(ended.count(), 0);
    QTest::keyClick(name, Qt::Key_Return);
    QVERIFY(ended.wait(20000));
    QVERIFY(!w->typed());
    QVERIFY2(status->text().contains(lang::text(152)), qPrintable(status->text()));
    QCOMPARE(got(), QStringList{"C:\\Projects\\scripts\\report.py"});

    // A content text: the index cannot answer it.
    find<QLineEdit>(*w, "c1005")->setText("hello");
    QTest::keyClicks(name, "x");
    QTest::qWait(400);
    find<QLineEdit>(*w, "c1005")->clear();
    // D: is a folder, with no index.
    combo->setCurrentIndex(combo->findText("D:", Qt::MatchStartsWith));
    QTest::keyClicks(name, "y");
    QTest::qWait(400);
    QCOMPARE(typed.count(), 2);
    QCOMPARE(ended.count(), 1);
    QCOMPARE(w->indexstate('D'), QString());

    // A folder found as you type shows as the volume's search shows it: no size, a folder's
    // icon, unlike a file's.
    combo->setCurrentIndex(combo->findText("C:", Qt::MatchStartsWith));
    name->clear();
    const auto row = [&](const QString& path) {
      for (int r = 0; r < w->model().rowCount(); ++r)
        if (w->model().index(r, 3).data().toString() == path) return r;
      return -1;
    };
    const auto icon = [&](int r) {
      return w->model().index(r, 0).data(Qt::DecorationRole).value<QIcon>().cacheKey();
    };
    QTest::keyClicks(name, "Documents;report.py");
    QVERIFY(typed.wait(20000));
    QVERIFY(w->typed());
    const int folder = row("C:\\Documents"), file = row("C:\\Projects\\scripts\\report.py");
    QVERIFY(folder >= 0 && file >= 0);
    QCOMPARE(w->model().index(folder, 2).data().toString(), QString());
    QCOMPARE(w->store().at(w->model().rownumber(folder)).size, results::nosize);
    QVERIFY(!w->model().index(file, 2).data().toString().isEmpty());
    const qint64 typedfolder = icon(folder);
    QVERIFY(typedfolder != icon(file));
    shot(w->window(), "typing-folder-en");
    QTest::keyClick(name, Qt::Key_Return);
    QVERIFY(ended.wait(20000));
    QVERIFY(!w->typed());
    QCOMPARE(w->model().index(row("C:\\Documents"), 2).data().toString(), QString());
    QCOMPARE(icon(row("C:\\Documents")), typedfolder);
  }

  // A key while the index still answers cancels that call: its rows go, and the next call's
  // alone are shown, however late the cancelled call ends.
  void typingCancelsTheLastCall() {
    if (child()) QSKIP("parent only");
    scriptedserver server(home_.path() + "/scripted4");
    QVERIFY(server.ok);
    server.service.holdsearch = false;
    server.service.indexstate = "current, following the change journal";
    server.service.holdname = u"slow";
    auto w = open(server.socket);
    QVERIFY(w);
    w->run(desk::cmdliteral);
    auto* name = find<QLineEdit>(*w, "c1004");
    name->setFocus();
    QSignalSpy typed(w.get(), &desk::mainwindow::typedended);
    QTest::keyClicks(name, "slow");
    // The held call's rows show while it runs.
    QTRY_COMPARE_WITH_TIMEOUT(w->model().rowCount(), 3, 20000);
    QVERIFY(shown(*w).front().startsWith("C:\\slow-"));
    QTest::keyClicks(name, "er");
    QVERIFY(typed.wait(20000));
    QTest::qWait(200);           // anything the cancelled call still had would have come by now
    QCOMPARE(typed.count(), 1);  // the cancelled call ended without a word
    QCOMPARE(shown(*w), (QStringList{"C:\\slower-0.txt", "C:\\slower-1.txt", "C:\\slower-2.txt"}));
    QCOMPARE(server.service.searches, 2);
    QCOMPARE(server.service.flagsseen & (searchservice::flagindex | searchservice::flagallrows),
             searchservice::flagindex | searchservice::flagallrows);
    {
      std::lock_guard hold(server.service.mu);
      QCOMPARE(server.service.cancels, 1);
    }
    // Deleted mode while the index answers: that call ends, and the mode changes.
    QSignalSpy started(w.get(), &desk::mainwindow::typedstarted);
    name->clear();
    QTest::keyClicks(name, "slow");
    QVERIFY(started.wait(20000));
    QTRY_COMPARE_WITH_TIMEOUT(w->model().rowCount(), 3, 20000);
    w->run(desk::cmddeleted);
    QVERIFY(w->deletedmode());
    QCOMPARE(w->model().rowCount(), 0);
    QCOMPARE(w->searchstate(), int(glue::idle));
    QTest::qWait(200);
    QCOMPARE(w->model().rowCount(), 0);
    QCOMPARE(typed.count(), 1);
    std::lock_guard hold(server.service.mu);
    QCOMPARE(server.service.cancels, 2);
  }

  // The Name column fits its names up to the width the user dragged it to; a cut name shows
  // whole as a tooltip, one that fits shows none; each row has a file-type icon, a folder its
  // own.
  void readableList() {
    if (child()) QSKIP("parent only");
    auto w = open();
    QVERIFY(w);
    w->run(desk::cmdwildcard);
    QVERIFY(search(*w, "C:\\", "*"));
    auto* list = find<QTableView>(*w, "c1007");
    QHeaderView* header = list->horizontalHeader();
    const QFontMetrics fm = list->fontMetrics();
    const auto tip = [&](int row) {
      QToolTip::hideText();
      const QRect cell = list->visualRect(w->model().index(row, 0));
      QHelpEvent e(QEvent::ToolTip, cell.center(), list->viewport()->mapToGlobal(cell.center()));
      QApplication::sendEvent(list->viewport(), &e);
      return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    int checked = 0, longest = -1;
    for (int r = 0; r < w->model().rowCount() &&
                    list->visualRect(w->model().index(r, 0)).bottom() < list->viewport()->height();
         ++r) {
      const QString n = w->model().index(r, 0).data().toString();
      if (longest < 0 || n.size() > w->model().index(longest, 0).data().toString().size())
        longest = r;
      QVERIFY2(header->sectionSize(0) > fm.horizontalAdvance(n) + list->iconSize().width(),
               qPrintable(n));
      QCOMPARE(tip(r), QString());
      ++checked;
    }
    QVERIFY(checked > 10);
    const QString name = w->model().index(longest, 0).data().toString();
    QVERIFY(fm.horizontalAdvance(name) > 100);

    header->resizeSection(0, 60);  // as the user drags it
    QVERIFY(search(*w, "C:\\", "*"));
    QCOMPARE(header->sectionSize(0), 60);
    for (int r = 0; r < w->model().rowCount(); ++r)
      if (w->model().index(r, 0).data().toString() == name) {
        list->scrollTo(w->model().index(r, 0));
        QCOMPARE(tip(r), name);
      }

    QIcon folder, file;
    for (int r = 0; r < w->model().rowCount(); ++r) {
      const QIcon icon = w->model().index(r, 0).data(Qt::DecorationRole).value<QIcon>();
      QVERIFY(!icon.isNull());
      const bool isfolder = w->store().at(w->model().rownumber(r)).size == results::nosize;
      (isfolder ? folder : file) = icon;
    }
    QVERIFY(!folder.isNull() && !file.isNull());
    QVERIFY(folder.cacheKey() != file.cacheKey());
  }

  // Export writes the list as nvfind --json writes the same search, in JSON lines and in CSV,
  // in deleted mode with the reused share too.
  void exportMatchesNvfind() {
    if (child()) QSKIP("parent only");
    auto w = open();
    QVERIFY(w);
    w->run(desk::cmdwildcard);
    QTemporaryDir into;
    // The records of a CSV file: fields split at commas outside quotes, "" a quote.
    const auto readcsv = [](const QString& file) {
      QFile f(file);
      std::vector<QStringList> out;
      if (!f.open(QIODevice::ReadOnly)) return out;
      const QString all = QString::fromUtf8(f.readAll());
      QStringList record;
      QString field;
      bool quoted = false;
      for (qsizetype i = 0; i < all.size(); ++i) {
        const QChar c = all[i];
        if (quoted) {
          if (c == '"' && i + 1 < all.size() && all[i + 1] == '"') {
            field += '"';
            ++i;
          } else if (c == '"') {
            quoted = false;
          } else {
            field += c;
          }
        } else if (c == '"') {
          quoted = true;
        } else if (c == ',') {
          record << field;
          field.clear();
        } else if (c == '\r' && i + 1 < all.size() && all[i + 1] == '\n') {
          record << field;
          out.push_back(record);
          record.clear();
          field.clear();
          ++i;
        } else {
          field += c;
        }
      }
      return out;
    };
    for (bool deleted : {false, true}) {
      if (deleted) w->run(desk::cmddeleted);
      QVERIFY(search(*w, "C:\\", "*"));
      QVERIFY(w->model().rowCount() > 0);
      std::string out;
      std::vector<std::string> args = {"-q", "-g", "--json", "C:", "*"};
      if (deleted) args.insert(args.begin(), "-d");
      QCOMPARE(engine_.nvfind(args, &out), 0);
      QStringList want = QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
      const QString jsonfile = into.path() + "/list.jsonl", csvfile = into.path() + "/list.csv";
      bool asked = false;
      w->choosefile = [&](QWidget*, const QString&, bool& json) {
        json = asked;  // CSV first, then JSON lines
        asked = true;
        return json ? jsonfile : csvfile;
      };
      w->run(desk::cmdexport);
      w->run(desk::cmdexport);
      QFile f(jsonfile);
      QVERIFY(f.open(QIODevice::ReadOnly));
      QStringList got = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
      want.sort();
      got.sort();
      QCOMPARE(got, want);
      // The CSV file holds the same fields, each record as one JSON line does.
      std::vector<QStringList> csv = readcsv(csvfile);
      QVERIFY(!csv.empty());
      const QStringList fields = deleted ? QStringList{"entry", "size", "mtime", "reused", "path"}
                                         : QStringList{"entry", "size", "mtime", "path"};
      QCOMPARE(csv.front(), fields);
      QStringList fromcsv;
      for (size_t i = 1; i < csv.size(); ++i) {
        QCOMPARE(csv[i].size(), fields.size());
        QJsonObject o;
        for (qsizetype k = 0; k < fields.size(); ++k) o[fields[k]] = csv[i][k];
        fromcsv << QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
      }
      QStringList fromjson;
      for (const QString& line : want) {
        QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object(), asText;
        for (const QString& k : fields)
          asText[k] = o[k].isString() ? o[k].toString()
                      : o[k].isNull() ? QString()
                                      : QString::number(o[k].toDouble(), 'g', 17);
        fromjson << QString::fromUtf8(QJsonDocument(asText).toJson(QJsonDocument::Compact));
      }
      fromcsv.sort();
      fromjson.sort();
      QCOMPARE(fromcsv, fromjson);
    }
    w->run(desk::cmddeleted);
  }

  // Esc stops a running search as Stop does; Alt+N (the module's mnemonic for File name) and
  // Ctrl+F put the cursor in File name; on the list Ctrl+A selects every row and Ctrl+C copies
  // their full paths, one a line.
  void keysOfTheSearchWindow() {
    if (child()) QSKIP("parent only");
    scriptedserver server(home_.path() + "/scripted4");
    QVERIFY(server.ok);
    auto w = open(server.socket);
    QVERIFY(w);
    QVERIFY(QTest::qWaitForWindowActive(w->window()));
    auto* name = find<QLineEdit>(*w, "c1004");
    auto* list = find<QTableView>(*w, "c1007");
    QSignalSpy ended(w.get(), &desk::mainwindow::searchended);
    QTest::keyClick(name, Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(w->store().count(), 3u, 10000);
    QCOMPARE(w->searchstate(), int(glue::searching));
    QTest::keyClick(w->window(), Qt::Key_Escape);
    QVERIFY(ended.wait(10000));
    {
      std::lock_guard hold(server.service.mu);
      QCOMPARE(server.service.cancels, 1);
    }
    QCOMPARE(w->model().rowCount(), 3);
    // Esc with no search running stops nothing.
    QTest::keyClick(w->window(), Qt::Key_Escape);
    QCOMPARE(ended.count(), 1);

    for (Qt::Key key : {Qt::Key_N, Qt::Key_F}) {
      list->setFocus();
      QCOMPARE(QApplication::focusWidget(), list);
      QTest::keyClick(QApplication::focusWidget(), key,
                      key == Qt::Key_N ? Qt::AltModifier : Qt::ControlModifier);
      QCOMPARE(QApplication::focusWidget(), name);
    }

    list->setFocus();
    QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(list->selectionModel()->selectedRows().size(), 3);
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(),
             QString("C:\\found0.txt\nC:\\found1.txt\nC:\\found2.txt\n"));
    // In a field, Ctrl+C is the field's own: its selected text.
    name->setText("abc");
    name->setFocus();
    name->selectAll();
    QTest::keyClick(name, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("abc"));
  }

  // Rows of a drive with a local path drag as their files (file URLs); an image drive's rows and
  // deleted files have no file here and do not drag.
  void dragGivesFiles() {
    if (child()) QSKIP("parent only");
    auto w = open();
    QVERIFY(w);
    auto* list = find<QTableView>(*w, "c1007");
    w->run(desk::cmdwildcard);
    QVERIFY(search(*w, "D:\\", "*"));
    QCOMPARE(w->model().rowCount(), 2);
    list->setFocus();
    QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
    QVERIFY(list->dragEnabled());
    const QModelIndexList cells = list->selectionModel()->selectedIndexes();
    QVERIFY(w->model().flags(cells.front()) & Qt::ItemIsDragEnabled);
    std::unique_ptr<QMimeData> data(w->model().mimeData(cells));
    QVERIFY(data);
    QList<QUrl> urls = data->urls();
    std::sort(urls.begin(), urls.end());
    QCOMPARE(urls, (QList<QUrl>{QUrl::fromLocalFile(folderdrive_ + "/a b"),
                                QUrl::fromLocalFile(folderdrive_ + "/a b/x.txt")}));
    QVERIFY(search(*w, "C:\\", "*.py"));
    QVERIFY(w->model().rowCount() > 0);
    QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
    QVERIFY(!w->model().mimeData(list->selectionModel()->selectedIndexes()));
    w->run(desk::cmddeleted);
    QVERIFY(!list->dragEnabled());
  }

  // The window's size and place, the column widths and the sort are kept in the settings file
  // and come back at the next start; the kept sort orders the next search's rows.
  void layoutKeptForTheNextStart() {
    if (child()) QSKIP("parent only");
    QFile::remove(home_.path() + "/nvdesk.reg");
    registry::reload();
    {
      auto w = std::make_unique<desk::mainwindow>(endpoint());
      QVERIFY(w->start());
      w->window()->move(40, 30);
      w->window()->resize(900, 520);
      w->window()->show();
      QVERIFY(QTest::qWaitForWindowExposed(w->window()));
      QHeaderView* header = find<QTableView>(*w, "c1007")->horizontalHeader();
      header->resizeSection(0, 150);
      header->resizeSection(2, 91);
      QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                        QPoint(header->sectionViewportPosition(2) + 5, 5));
      QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                        QPoint(header->sectionViewportPosition(2) + 5, 5));  // up arrow
      QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
      w->save();
    }
    registry::reload();
    auto w = std::make_unique<desk::mainwindow>(endpoint());
    QVERIFY(w->start());
    w->window()->show();
    QVERIFY(QTest::qWaitForWindowExposed(w->window()));
    QCOMPARE(w->window()->pos(), QPoint(40, 30));
    QCOMPARE(w->window()->size(), QSize(900, 520));
    QHeaderView* header = find<QTableView>(*w, "c1007")->horizontalHeader();
    QCOMPARE(header->sectionSize(0), 150);
    QCOMPARE(header->sectionSize(2), 91);
    QVERIFY(header->isSortIndicatorShown());
    QCOMPARE(header->sortIndicatorSection(), 2);
    QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
    w->run(desk::cmdwildcard);
    QVERIFY(search(*w, "C:\\Documents", "*.txt"));
    QVERIFY(w->model().rowCount() > 2);
    for (int r = 1; r < w->model().rowCount(); ++r)  // the up arrow: smallest first
      QVERIFY(w->store().at(w->model().rownumber(r - 1)).size <=
              w->store().at(w->model().rownumber(r)).size);
    w.reset();
    QFile::remove(home_.path() + "/nvdesk.reg");
    registry::reload();
  }

  // Names a volume chose to mislead (a bidi override, a newline, a lone surrogate) show escaped
  // in the list and in the boxes, as nvfind shows them on a terminal; recovered, the lone
  // surrogate becomes U+FFFD, as nvfind writes it, and the others are made safe.
  void hostileNamesShownEscaped() {
    if (child()) QSKIP("parent only");
    scriptedserver server(home_.path() + "/scripted5");
    QVERIFY(server.ok);
    server.service.holdsearch = false;
    const char16_t lone[] = {u'x', 0xD800, u'.', u't', u'x', u't', 0};
    server.service.names = {u"cod\u202Etxt.exe", u"line\nbreak.txt", lone};
    server.service.partialentry = 40;
    auto w = open(server.socket);
    QVERIFY(w);
    w->run(desk::cmddeleted);
    QVERIFY(search(*w, "C:\\", ""));
    QCOMPARE(w->model().rowCount(), 3);
    std::map<int64_t, std::pair<QString, QString>> rows;  // entry: name and path as shown
    for (int r = 0; r < 3; ++r)
      rows[w->store().at(w->model().rownumber(r)).entry] = {
          w->model().index(r, 0).data().toString(), w->model().index(r, 3).data().toString()};
    QCOMPARE(rows[40].first, QString("'cod'$'\\342\\200\\256''txt.exe'"));
    QCOMPARE(rows[40].second, QString("'C:\\cod'$'\\342\\200\\256''txt.exe'"));
    QCOMPARE(rows[41].first, QString("'line'$'\\n''break.txt'"));
    QCOMPARE(rows[42].first, QStringLiteral(u"x\uFFFD.txt"));
    shot(w->window(), "hostile-en");

    QTemporaryDir into;
    w->choosefolder = [&](QWidget*, const QString&) { return into.path(); };
    auto* list = find<QTableView>(*w, "c1007");
    list->setFocus();
    QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
    boxes caught;
    find<QPushButton>(*w, "c1013")->click();
    // The one that could not be read whole names its path escaped.
    QCOMPARE(caught.texts.size(), 1);
    QVERIFY2(caught.texts.front().contains(rows[40].second), qPrintable(caught.texts.front()));
    QVERIFY(!caught.texts.front().contains(QChar(0x202E)));
    QStringList files = QDir(into.path()).entryList(QDir::Files);
    files.sort();
    QCOMPARE(files, (QStringList{"line_break.txt", QStringLiteral(u"x\uFFFD.txt")}));
  }

  // Stop while the service is still searching: the button says so and waits for the end,
  // and the status counts the rows that came before.
  void stopDuringASearch() {
    if (child()) QSKIP("parent only");
    scriptedserver server(home_.path() + "/scripted");
    QVERIFY(server.ok);
    auto w = open(server.socket);
    QVERIFY(w);
    auto* button = find<QPushButton>(*w, "c1006");
    QSignalSpy ended(w.get(), &desk::mainwindow::searchended);
    button->click();
    QCOMPARE(button->text(), lang::text(103));
    QTRY_COMPARE_WITH_TIMEOUT(w->store().count(), 3u, 10000);
    button->click();
    QCOMPARE(button->text(), lang::text(104));
    QVERIFY(!button->isEnabled());
    QVERIFY(ended.wait(10000));
    QCOMPARE(w->model().rowCount(), 3);
    QVERIFY(button->isEnabled());
    QCOMPARE(button->text(), lang::text(106));
    QVERIFY(w->window()->statusBar()->findChildren<QLabel*>().front()->text().contains("3"));
    std::lock_guard hold(server.service.mu);
    QCOMPARE(server.service.cancels, 1);
  }

  // A recovery shows its progress while the window goes on painting, and Cancel ends it without
  // leaving a partial file; a write that fails (here: over the file size limit) removes the
  // partial file and says so, instead of leaving a short file reported as recovered.
  void recoveryProgressCancelAndFailedWrite() {
    if (child()) QSKIP("parent only");
    scriptedserver server(home_.path() + "/scripted2");
    QVERIFY(server.ok);
    server.service.holdsearch = false;
    server.service.holdentry = 40;
    auto w = open(server.socket);
    QVERIFY(w);
    w->run(desk::cmddeleted);
    QVERIFY(search(*w, "C:\\", ""));
    QCOMPARE(w->model().rowCount(), 3);
    QTemporaryDir into;
    w->choosefolder = [&](QWidget*, const QString&) { return into.path(); };
    auto* recover = find<QPushButton>(*w, "c1013");

    // Held by the service: the dialog names the file and its bytes, the event loop runs.
    int ticks = 0;
    QTimer heartbeat;
    connect(&heartbeat, &QTimer::timeout, [&] { ++ticks; });
    heartbeat.start(10);
    QString label;
    QTimer watch;
    connect(&watch, &QTimer::timeout, [&] {
      for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QProgressDialog*>(top); d && d->isVisible()) {
          label = d->labelText();
          // the first piece is shown and the window goes on ticking: the user gives up
          if (label.contains("4096") && ticks >= 10) d->cancel();
        }
    });
    watch.start(50);
    const int row = [&] {
      for (int r = 0; r < 3; ++r)
        if (w->store().at(w->model().rownumber(r)).entry == 40) return r;
      return -1;
    }();
    QVERIFY(row >= 0);
    clickrow(*w, row);
    recover->click();
    watch.stop();
    QVERIFY2(label.contains("found0.txt") && label.contains("4096"), qPrintable(label));
    QVERIFY(ticks >= 10);
    QVERIFY(QDir(into.path()).isEmpty());

    // A write the file system refuses.
    server.service.piece = 64 * 1024;
    boxes caught;
    const int other = row == 0 ? 1 : 0;
    clickrow(*w, other);
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit small = old;
    small.rlim_cur = 1000;
    setrlimit(RLIMIT_FSIZE, &small);
    recover->click();
    setrlimit(RLIMIT_FSIZE, &old);
    QCOMPARE(caught.texts.size(), 1);
    const QString name = w->store().at(w->model().rownumber(other)).name.toString();
    QVERIFY2(caught.texts.front().contains(into.path() + "/" + name),
             qPrintable(caught.texts.front()));
    QVERIFY(QDir(into.path()).isEmpty());
  }

  // Deleted mode asks for the share of reused clusters and shows it in a column of its own (none
  // outside it); a recovery the service could not read whole says how much was lost and why,
  // and leaves no file.
  void deletedModeReusedAndPartialRecovery() {
    if (child()) QSKIP("parent only");
    scriptedserver server(home_.path() + "/scripted3");
    QVERIFY(server.ok);
    server.service.holdsearch = false;
    server.service.partialentry = 41;
    auto w = open(server.socket);
    QVERIFY(w);
    auto* list = find<QTableView>(*w, "c1007");
    QVERIFY(list->isColumnHidden(4));
    w->run(desk::cmddeleted);
    QVERIFY(!list->isColumnHidden(4));
    QVERIFY(search(*w, "C:\\", ""));
    QVERIFY(server.service.flagsseen & searchservice::flagreuse);
    QCOMPARE(w->model().headerData(4, Qt::Horizontal, Qt::DisplayRole).toString(), lang::text(153));
    std::map<int64_t, std::pair<QString, QString>> intact;
    for (int r = 0; r < 3; ++r)
      intact[w->store().at(w->model().rownumber(r)).entry] = {
          w->model().data(w->model().index(r, 4), Qt::DisplayRole).toString(),
          w->model().data(w->model().index(r, 4), Qt::ToolTipRole).toString()};
    QCOMPARE(intact[40], std::pair(QString("100%"), lang::text(155)));
    QCOMPARE(intact[41], std::pair(QString("62%"), lang::text(156)));  // 37.1% reused
    QCOMPARE(intact[42], std::pair(QString("0%"), lang::text(157)));
    // Only the files that can come back whole, and all again.
    w->run(desk::cmdwholeonly);
    QCOMPARE(w->model().rowCount(), 1);
    QCOMPARE(w->store().at(w->model().rownumber(0)).entry, 40);
    w->run(desk::cmdwholeonly);
    QCOMPARE(w->model().rowCount(), 3);

    QTemporaryDir into;
    w->choosefolder = [&](QWidget*, const QString&) { return into.path(); };
    for (int r = 0; r < 3; ++r)
      if (w->store().at(w->model().rownumber(r)).entry == 41) clickrow(*w, r);
    boxes caught;
    find<QPushButton>(*w, "c1013")->click();
    QCOMPARE(caught.texts.size(), 1);
    QVERIFY2(caught.texts.front().contains("C:\\found1.txt") &&
                 caught.texts.front().contains(lang::text(142).arg(4096).arg(8192).arg(
                     "a data run lies beyond the end of the "
                     "volume")),
             qPrintable(caught.texts.front()));
    QVERIFY(QDir(into.path()).isEmpty());

    w->run(desk::cmddeleted);
    QVERIFY(list->isColumnHidden(4));
    QVERIFY(search(*w, "C:\\", ""));
    QVERIFY(!(server.service.flagsseen & searchservice::flagreuse));
  }

  // Deleted mode lists what nvfind -d lists; Recover writes the files nvfind --recover writes,
  // one call per row; a name that exists stays as it was and the new file is numbered, as nvfind
  // numbers it; the folders picked are named in one box at the end.
  void deletedModeAndRecovery() {
    if (child()) QSKIP("parent only");
    auto w = open();
    QVERIFY(w);
    QVERIFY(QTest::qWaitForWindowActive(w->window()));
    auto* recover = find<QPushButton>(*w, "c1013");
    QVERIFY(!recover->isVisible());
    QTest::keyClick(w->window(), Qt::Key_R, Qt::ControlModifier);
    QVERIFY(w->deletedmode());
    QVERIFY(recover->isVisible());
    QCOMPARE(find<QTableView>(*w, "c1007")->selectionMode(), QAbstractItemView::ExtendedSelection);
    w->run(desk::cmdwildcard);
    QVERIFY(search(*w, "C:\\", "*"));
    std::string out;
    QCOMPARE(engine_.nvfind({"-q", "-d", "C:"}, &out), 0);
    QStringList want = lines(out), got = shown(*w);
    want.sort();
    got.sort();
    QCOMPARE(got, want);
    shot(w->window(), "deleted-en");

    // The first three files (not folders) of the list, and two folders.
    std::vector<int> rows, folders;
    for (int r = 0; r < w->model().rowCount(); ++r) {
      const results::store::row row = w->store().at(w->model().rownumber(r));
      if (row.size == results::nosize) {
        if (folders.size() < 2) folders.push_back(r);
      } else if (row.size > 0 && rows.size() < 3) {
        rows.push_back(r);
      }
    }
    QCOMPARE(rows.size(), size_t(3));
    QCOMPARE(folders.size(), size_t(2));
    QTemporaryDir into;
    const results::store::row taken = w->store().at(w->model().rownumber(rows[2]));
    const QString existing = into.path() + "/" + taken.name.toString();
    {
      QFile f(existing);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("mine");
    }
    w->choosefolder = [&](QWidget*, const QString&) { return into.path(); };
    clickrow(*w, rows[0]);
    QVERIFY(recover->isEnabled());
    clickrow(*w, rows[1], Qt::ControlModifier);
    clickrow(*w, rows[2], Qt::ControlModifier);
    clickrow(*w, folders[0], Qt::ControlModifier);
    clickrow(*w, folders[1], Qt::ControlModifier);
    boxes caught;
    recover->click();
    // One box for both folders, which names them; none for the name that was taken.
    QCOMPARE(caught.texts, QStringList{lang::text(146).arg(2)});
    for (int f : folders)
      QVERIFY2(caught.details.front().contains(w->store().at(w->model().rownumber(f)).path),
               qPrintable(caught.details.front()));
    QFile mine(existing);
    QVERIFY(mine.open(QIODevice::ReadOnly));
    QCOMPARE(mine.readAll(), QByteArray("mine"));
    const QString numbered = [&] {
      const QString n = taken.name.toString();
      const int dot = n.lastIndexOf('.');
      return dot > 0 ? n.left(dot) + " (1)" + n.mid(dot) : n + " (1)";
    }();
    for (int i = 0; i < 3; ++i) {
      const results::store::row r = w->store().at(w->model().rownumber(rows[size_t(i)]));
      const std::string reference = (home_.path() + "/reference").toStdString();
      std::filesystem::remove(reference);
      QCOMPARE(engine_.nvfind({"--recover", "C:", std::to_string(r.entry), reference}, &out), 0);
      const QString file = into.path() + "/" + (i == 2 ? numbered : r.name.toString());
      QCOMPARE(fixtures::readfile(file.toStdString()), fixtures::readfile(reference));
      // what a deleted file held is for the one who recovered it
      QVERIFY(std::filesystem::status(file.toStdString()).permissions() ==
              (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write));
    }
    QCOMPARE(QDir(into.path()).entryList(QDir::Files).size(), 4);  // three recovered, one mine

    // Leaving the mode empties the list.
    w->run(desk::cmddeleted);
    QCOMPARE(w->model().rowCount(), 0);
    QVERIFY(!recover->isVisible());
  }

  // Open, show in folder and a terminal act on the local file of a folder drive; an image
  // drive's files have none, and nothing is started for them.
  void commandsOnAFile() {
    if (child()) QSKIP("parent only");
    filemanager fm;
    QDBusConnection bus = QDBusConnection::sessionBus();
    QVERIFY2(bus.isConnected(), "no session bus: run under dbus-run-session");
    QVERIFY(
        bus.registerObject("/org/freedesktop/FileManager1", &fm, QDBusConnection::ExportAllSlots));
    QVERIFY(bus.registerService("org.freedesktop.FileManager1"));
    opener urls;
    QDesktopServices::setUrlHandler("file", &urls, "open");
    // A terminal that notes where it was started.
    const QString bin = home_.path() + "/bin", where = home_.path() + "/terminal-pwd";
    QDir().mkpath(bin);
    {
      QFile t(bin + "/x-terminal-emulator");
      QVERIFY(t.open(QIODevice::WriteOnly));
      t.write(("#!/bin/sh\npwd > '" + where + "'\n").toUtf8());
    }
    QFile::setPermissions(bin + "/x-terminal-emulator",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", bin.toUtf8() + ":" + path);

    auto w = open();
    QVERIFY(w);
    w->run(desk::cmdliteral);
    QVERIFY(search(*w, "D:\\", "x.txt"));
    QCOMPARE(shown(*w), QStringList{"D:\\a b\\x.txt"});
    clickrow(*w, 0);
    const QString file = folderdrive_ + "/a b/x.txt";
    w->run(desk::cmdopen);
    QCOMPARE(urls.opened, QList<QUrl>{QUrl::fromLocalFile(file)});
    w->run(desk::cmdshowinfolder);
    QTRY_COMPARE(fm.shown, QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)});
    w->run(desk::cmdterminal);
    QTRY_VERIFY(QFile::exists(where));
    QFile pwd(where);
    QVERIFY(pwd.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(pwd.readAll()).trimmed(), folderdrive_ + "/a b");

    // A double-click opens too; on the image drive nothing is opened.
    urls.opened.clear();
    auto* list = find<QTableView>(*w, "c1007");
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {},
                       list->visualRect(w->model().index(0, 0)).center());
    QCOMPARE(urls.opened, QList<QUrl>{QUrl::fromLocalFile(file)});
    urls.opened.clear();
    QVERIFY(search(*w, "C:\\", "report"));
    QVERIFY(w->model().rowCount() > 0);
    clickrow(*w, 0);
    w->run(desk::cmdopen);
    QCOMPARE(urls.opened.size(), 0);
    // F1: the help page that ships with the client, in the desktop's browser.
    w->run(desk::cmdhelp);
    QCOMPARE(urls.opened.size(), 1);
    QVERIFY(urls.opened.front().toLocalFile().endsWith("/share/nuvrel/nvdesk.html"));
    QVERIFY(QFile::exists(urls.opened.front().toLocalFile()));
    qputenv("PATH", path);
    QDesktopServices::unsetUrlHandler("file");
    bus.unregisterService("org.freedesktop.FileManager1");
    bus.unregisterObject("/org/freedesktop/FileManager1");
  }

  // With the service down the path box says there is no drive and Search is disabled, after
  // the error box that says the service is not running.
  void serviceDown() {
    if (child()) QSKIP("parent only");
    boxes caught;
    auto w = open((home_.path() + "/nothing/NVS").toStdString());
    QVERIFY(w);
    QCOMPARE(caught.texts, QStringList{lang::text(118)});
    auto* combo = find<QComboBox>(*w, "c1010");
    QCOMPARE(combo->count(), 1);
    QCOMPARE(combo->currentText(), lang::text(120));
    QVERIFY(!find<QPushButton>(*w, "c1006")->isEnabled());
  }

  // A user who is no administrator is told so (string 117) when asking for deleted files, and
  // gets no rows.
  void otherUserIsRefusedDeletedFiles() {
    if (!child()) {
      if (geteuid() != 0 || !command::exists("setpriv")) QSKIP("needs root and setpriv");
      QTemporaryDir runtime("/tmp/nvdesk-nobody-XXXXXX");
      QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                QFile::ReadOther | QFile::WriteOther |
                                                QFile::ExeOther);
      QFile::setPermissions(home_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                              QFile::ReadOther | QFile::WriteOther |
                                              QFile::ExeOther);
      QCOMPARE(runchild("otherUserIsRefusedDeletedFiles",
                        {"XDG_RUNTIME_DIR=" + runtime.path(), "HOME=" + runtime.path()},
                        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}),
               0);
      return;
    }
    boxes caught;
    auto w = open();
    QVERIFY(w);
    QVERIFY(caught.texts.isEmpty());
    w->run(desk::cmddeleted);
    QCOMPARE(caught.texts, QStringList{lang::text(117)});
    QCOMPARE(w->model().rowCount(), 0);
  }

  // A second start raises the first window's client and ends at once; without its language
  // module the program says which one it looked for and ends with ENOENT.
  void secondStartAndMissingModule() {
    if (child()) QSKIP("parent only");
    QTemporaryDir runtime;
    desk::instance first(runtime.path());
    QVERIFY(first.claim());
    QSignalSpy raised(&first, &desk::instance::raise);
    QProcess second;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("XDG_RUNTIME_DIR", runtime.path());
    e.insert("NUVREL_RUNDIR", QString::fromStdString(engine_.rundir()));
    second.setProcessEnvironment(e);
    second.start(qEnvironmentVariable("NV_BIN") + "/nvdesk", {});
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(second.exitCode(), 0);
    QVERIFY(raised.count() == 1 || raised.wait(5000));

    QTemporaryDir alone;
    QVERIFY(QFile::copy(qEnvironmentVariable("NV_BIN") + "/nvdesk", alone.path() + "/nvdesk"));
    QFile::setPermissions(alone.path() + "/nvdesk", QFile::ReadOwner | QFile::ExeOwner);
    QProcess lost;
    e.insert("LANG", "zh_CN.UTF-8");
    e.insert("LC_ALL", "zh_CN.UTF-8");
    lost.setProcessEnvironment(e);
    lost.start(alone.path() + "/nvdesk", {});
    QVERIFY(lost.waitForFinished(20000));
    QCOMPARE(lost.exitCode(), ENOENT);
    const QString err = QString::fromUtf8(lost.readAllStandardError());
    QVERIFY2(err.contains("nvdesklang_zh_cn") && err.count('\n') == 1, qPrintable(err));
  }

  // A result's properties, as istat reads the record: the record and its state, the times of
  // $STANDARD_INFORMATION and of the name (in the user's format), the name's folder and sizes,
  // the unnamed stream's size; for a deleted file also the share of its clusters reused and the
  // clusters themselves. Pictures of the dialog in English, in Chinese and at twice the scale.
  void propertiesAgreeWithIstat() {
    if (child()) {
      auto w = open();
      QVERIFY(w);
      w->run(desk::cmddeleted);
      QVERIFY(search(*w, "C:\\", "setup-1"));
      QVERIFY(!properties(*w, 341, qEnvironmentVariable("NVDESK_TEST_SHOT")).empty());
      return;
    }
    if (!oracle::available()) QFAIL("The Sleuth Kit (istat) is not installed");
    std::string why;
    const std::string image = fixtures::image("sample", &why);
    QVERIFY2(!image.empty(), why.c_str());
    auto w = open();
    QVERIFY(w);
    struct kase {
      bool deleted;
      const char* name;
      int64_t entry;
    } cases[] = {{false, "Project ideas", 315},
                 {false, "invoice-1040", 321},
                 {true, "Secret recipe", 318},
                 {true, "setup-1", 341}};
    for (const kase& k : cases) {
      if (w->deletedmode() != k.deleted) w->run(desk::cmddeleted);
      QVERIFY(search(*w, "C:\\", k.name));
      const auto rows = properties(*w, k.entry,
                                   k.entry == 341   ? "properties-deleted-en"
                                   : k.entry == 321 ? "properties-en"
                                                    : QString());
      QVERIFY2(!rows.empty(), qPrintable(QString(k.name) + ": " + shown(*w).join(", ")));
      oracle::istatrecord t;
      QVERIFY2(oracle::istat(image, uint64_t(k.entry), t, &why), why.c_str());
      std::multimap<QString, QString> got(rows.begin(), rows.end());
      auto value = [&](const QString& label) {
        auto it = got.find(label);
        return it == got.end() ? QString("(none)") : it->second;
      };
      const QString record = lang::text(184), name = lang::text(108);
      QCOMPARE(value(record), lang::text(185).arg(k.entry).arg(t.sequence));
      QCOMPARE(value(lang::text(186)), lang::text(t.allocated ? 187 : 188));
      QCOMPARE(value(lang::text(191)), QString::number(t.links));
      const QString standard = lang::text(192) + "/";
      QCOMPARE(value(standard + lang::text(193)), results::timetext(filetime(t.standard.created)));
      QCOMPARE(value(standard + lang::text(110)), results::timetext(filetime(t.standard.modified)));
      QCOMPARE(value(standard + lang::text(194)),
               results::timetext(filetime(t.standard.mftmodified)));
      QCOMPARE(value(standard + lang::text(195)), results::timetext(filetime(t.standard.accessed)));
      QCOMPARE(int(got.count(name)), int(t.names.size()));
      const oracle::istatname& n = t.names.front();
      QVERIFY2(value(name).startsWith(QString::fromStdString(n.name) + "  ("), k.name);
      QCOMPARE(value(name + "/" + lang::text(196)),
               lang::text(185).arg(n.parent).arg(n.parentsequence));
      QCOMPARE(value(name + "/" + lang::text(193)), results::timetext(filetime(n.times.created)));
      QVERIFY(
          value(name + "/" + lang::text(116)).endsWith("(" + QLocale().toString(n.actual) + ")"));
      QVERIFY(value(name + "/" + lang::text(109)).endsWith("\\" + QString::fromStdString(n.name)));
      const oracle::istatattribute* data = nullptr;
      for (const auto& a : t.attributes)
        if (a.type == 128 && a.name == "N/A") data = &a;
      QVERIFY(data);
      QVERIFY(
          value(lang::text(197) + "/::$DATA").endsWith("(" + QLocale().toString(data->size) + ")"));
      // a deleted file's reuse and clusters; none for a file in use
      QCOMPARE(got.count(lang::text(141)), size_t(k.deleted ? 1 : 0));
      const QString clusters = lang::text(198).arg(4096);
      if (data->clusters.empty()) {
        QCOMPARE(got.count(clusters), size_t(0));
        continue;
      }
      QCOMPARE(value(clusters + "/VCN 0"), QString::number(data->clusters.size()) + " @ LCN " +
                                               QString::number(data->clusters.front()));
      if (k.deleted) QVERIFY(value(lang::text(141)).contains("%"));
    }
    QCOMPARE(runchild("propertiesAgreeWithIstat", {"NVDESK_TEST_LOCALE=zh_CN", "LANG=zh_CN.UTF-8",
                                                   "NVDESK_TEST_SHOT=properties-deleted-zh_cn"}),
             0);
    QCOMPARE(runchild("propertiesAgreeWithIstat",
                      {"QT_SCALE_FACTOR=2", "NVDESK_TEST_SHOT=properties-deleted-en-scale2"}),
             0);
    for (const char* shot : {"properties-en", "properties-deleted-en", "properties-deleted-zh_cn",
                             "properties-deleted-en-scale2"})
      QVERIFY2(QFile::exists(shots_ + "/" + shot + ".png"), shot);
  }

  // Pictures of the window for people to look at: the dialogs in English, the main window in
  // Chinese and at twice the scale (in a child, which takes the scale at its start).
  void screenshots() {
    if (child()) {
      auto w = open();
      QVERIFY(w);
      w->run(desk::cmdwildcard);
      QVERIFY(search(*w, "C:\\", "*"));
      shot(w->window(), qEnvironmentVariable("NVDESK_TEST_SHOT"));
      w->run(desk::cmddeleted);
      QVERIFY(search(*w, "C:\\", "*"));
      shot(w->window(), qEnvironmentVariable("NVDESK_TEST_SHOT") + "-deleted");
      return;
    }
    auto w = open();
    QVERIFY(w);
    for (const auto& [id, name] :
         {std::pair{desk::cmddrives, "drives-en"}, std::pair{desk::cmdabout, "about-en"}}) {
      bool seen = false;
      QTimer::singleShot(300, this, [&, name = QString(name)] {
        if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
          if (auto* list = d->findChild<QAbstractItemView*>("c1020"))
            list->setCurrentIndex(list->model()->index(0, 0));
          QTest::qWait(200);
          shot(d, name);
          seen = true;
          d->reject();
        }
      });
      w->run(id);
      QVERIFY2(seen, name);
    }
    QCOMPARE(runchild("screenshots", {"NVDESK_TEST_LOCALE=zh_CN", "LANG=zh_CN.UTF-8",
                                      "NVDESK_TEST_SHOT=main-zh_cn"}),
             0);
    QCOMPARE(runchild("screenshots", {"QT_SCALE_FACTOR=2", "NVDESK_TEST_SHOT=main-en-scale2"}), 0);
    for (const char* name : {"main-en", "deleted-en", "drives-en", "about-en", "main-zh_cn",
                             "main-zh_cn-deleted", "main-en-scale2", "main-en-scale2-deleted"})
      QVERIFY2(QFile::exists(shots_ + "/" + name + ".png"), name);
  }

  void cleanupTestCase() {
    if (!child()) engine_.stop();
  }
};

QTEST_MAIN(desktest)
#include "desk_test.moc"
