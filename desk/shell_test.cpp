// The desktop services against real parts: settings files, the session bus of dbus-run-session
// with a fake file manager on it, a fake terminal program on PATH.
#include <QDBusConnection>
#include <QDesktopServices>
#include <QFile>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>

#include "desk/devices.h"
#include "desk/local.h"
#include "desk/shell.h"
#include "desk/taskbar.h"
#include "platform/registry.h"

// Stands in for the file manager on the bus.
class fakefilemanager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

 public:
  // One entry per call, holding that call's URI list. The second argument, an empty string from
  // the shell, is dropped.
  QList<QStringList> calls;

 public slots:
  // Slot name and argument types are the D-Bus contract: QStringList and QString travel as "as"
  // and "s". With a different name or signature the shell's ShowItems call would get an error
  // reply and fall back to opening the folder.
  void ShowItems(const QStringList& uris, const QString&) { calls << uris; }
};

// Takes the URLs the desktop would open.
class urlcatcher : public QObject {
  Q_OBJECT

 public:
  QList<QUrl> urls;

 public slots:
  // Found by its name, as the string "take" given to setUrlHandler, so a rename here compiles and
  // fails only at run time.
  void take(const QUrl& url) { urls << url; }
};

// Hears the launcher entry's signal.
class launcherlistener : public QObject {
  Q_OBJECT

 public:
  QList<QPair<QString, QVariantMap>> updates;

 public slots:
  // Must match the text in the SLOT() of the taskbar test; the signal carries a string and a
  // string-to-variant map.
  void update(const QString& app, const QVariantMap& props) { updates << qMakePair(app, props); }
};

// QtTest runs the private slots in order of declaration, initTestCase first, and calls a slot once
// per row where a slot of the same name with _data exists. All tests share the temporary folder
// and the settings file that initTestCase writes.
class shelltest : public QObject {
  Q_OBJECT

  QTemporaryDir tmp_;
  QString mnt_, dir_;  // C:'s mount root, D:'s directory

  // Only joins text: the path need not exist, and several tests rely on that.
  QString at(const QString& rel) const { return tmp_.path() + u'/' + rel; }

  // A failed check in here returns from this helper only; the calling test is marked failed but
  // runs on. The file is flushed and closed when f goes out of scope.
  static void write(const QString& file, const QByteArray& text) {
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(text), text.size());
  }

 private slots:
  // If a check fails here, QtTest runs none of the tests, since each drive case depends on this
  // fixture.
  void initTestCase() {
    QVERIFY(tmp_.isValid());
    mnt_ = at("mnt c");
    dir_ = at("dir d");
    QVERIFY(QDir().mkpath(mnt_));
    QVERIFY(QDir().mkpath(dir_));
    // Both C: and E: name this image of zeros (%1 below). Nothing is really mounted: C: has a root
    // only because its Mounts entry points at the plain directory mnt_.
    write(at("e.ntfs"), QByteArray(4096, 0));
    // C: an image mounted (the root written with a trailing '/'); D: a directory; E: an image
    // not mounted; F: a device with a Mounts entry.
    const QString reg =
        QStringLiteral(
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Drives]\n"
            "\"C:\"=\"%1\"\n"
            "\"D:\"=\"%2\"\n"
            "\"E:\"=\"%1\"\n"
            "\"F:\"=\"/dev/sdz1\"\n\n"
            "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Mounts]\n"
            "\"C:\"=\"%3/\"\n"
            "\"F:\"=\"/media/f\"\n")
            .arg(at("e.ntfs"), dir_, mnt_);
    write(at("hklm.reg"), reg.toUtf8());
    // Set before reload, so that the settings are read from this file and not from the machine's
    // own.
    qputenv("NUVREL_HKLM", QFile::encodeName(at("hklm.reg")));
    registry::reload();
    // A fixture line that does not parse is caught here, rather than showing up later as a missing
    // drive.
    QVERIFY(registry::problems(registry::hive::localmachine).empty());
  }

  void path_data() {
    QTest::addColumn<QString>("volume");
    QTest::addColumn<QString>("expected");  // <c>, <d> for the roots; null for none
    QTest::newRow("mounted") << "C:\\Users\\a b\\x.txt"
                             << "<c>/Users/a b/x.txt";
    QTest::newRow("directory drive") << "D:\\x.txt"
                                     << "<d>/x.txt";
    QTest::newRow("device with Mounts") << "F:\\a"
                                        << "/media/f/a";
    QTest::newRow("image without Mounts") << "E:\\x.txt" << QString();
    QTest::newRow("missing drive") << "Q:\\x.txt" << QString();
    QTest::newRow("trailing backslash") << "C:\\Users\\"
                                        << "<c>/Users";
    // The Mounts value ends in '/', the expected root does not: the slash must be neither kept nor
    // doubled.
    QTest::newRow("drive root") << "C:\\"
                                << "<c>";
    QTest::newRow("drive name") << "D:"
                                << "<d>";
    QTest::newRow("lower-case letter") << "c:\\x"
                                       << "<c>/x";
    // Refused, not resolved: joined to the root this would be <c>/Users/../../etc, which climbs
    // out of the mount to a sibling of it.
    QTest::newRow("dot-dot") << "C:\\Users\\..\\..\\etc" << QString();
    // Split at backslashes alone, "a/../../etc" would be a single name and its dot-dots would go
    // unnoticed.
    QTest::newRow("dot-dot after a slash") << "C:\\a/../../etc" << QString();
    QTest::newRow("dot") << "C:\\.\\x" << QString();
    QTest::newRow("empty name") << "C:\\a\\\\b" << QString();
    QTest::newRow("empty") << "" << QString();
    QTest::newRow("no backslash after the colon") << "C:x" << QString();
    QTest::newRow("not a letter") << "1:\\x" << QString();
  }
  void path() {
    QFETCH(QString, volume);
    QFETCH(QString, expected);
    std::optional<QString> got = local::path(volume);
    // Null, not merely empty, marks the rows where no path may come back; value_or keeps the
    // message valid in the passing case, where got holds nothing.
    if (expected.isNull()) {
      QVERIFY2(!got, qPrintable(got.value_or(QString())));
      return;
    }
    QVERIFY(got);
    // replace edits in place, hence the copy of the fetched constant row value.
    QCOMPARE(*got, QString(expected).replace("<c>", mnt_).replace("<d>", dir_));
  }

  // A browsed folder back to the drive path the service takes; the prefix must end at a '/'.
  void volumepath_data() {
    QTest::addColumn<QString>("local");     // <c>, <d> for the roots
    QTest::addColumn<QString>("expected");  // null for none
    QTest::newRow("under a mount") << "<c>/Users/a b"
                                   << "C:\\Users\\a b";
    QTest::newRow("the mount itself") << "<c>"
                                      << "C:\\";
    QTest::newRow("trailing slash") << "<c>/Users/"
                                    << "C:\\Users";
    QTest::newRow("directory drive") << "<d>/x"
                                     << "D:\\x";
    // "dir dx/y" starts with the text of D:'s root "dir d", but the next character is 'x' and not
    // '/', so it lies outside the drive.
    QTest::newRow("a sibling sharing the prefix") << "<d>x/y" << QString();
    QTest::newRow("under a device's mount") << "/media/f/a"
                                            << "F:\\a";
    QTest::newRow("under no drive") << "/usr/share" << QString();
  }
  void volumepath() {
    QFETCH(QString, local);
    QFETCH(QString, expected);
    // The QString called local does not get in the way: a name before :: is looked up among
    // namespaces and types only.
    std::optional<QString> got =
        local::volumepath(QString(local).replace("<c>", mnt_).replace("<d>", dir_));
    if (expected.isNull()) {
      QVERIFY2(!got, qPrintable(got.value_or(QString())));
      return;
    }
    QVERIFY(got);
    QCOMPARE(*got, expected);
  }

  void samefolder_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("same");
    QTest::newRow("itself") << "C:\\Users\\bob"
                            << "C:\\Users\\bob" << true;
    QTest::newRow("case") << "c:\\USERS\\Bob"
                          << "C:\\Users\\bob" << true;
    QTest::newRow("trailing backslash") << "C:\\Users\\bob\\"
                                        << "C:\\Users\\bob" << true;
    QTest::newRow("a longer name") << "C:\\Users\\bobby"
                                   << "C:\\Users\\bob" << false;
    QTest::newRow("a folder below") << "C:\\Users\\bob\\x"
                                    << "C:\\Users\\bob" << false;
    // A drive's entry carries more text after its root. That text is ignored when the folder is
    // the root itself, and the next row shows that it does not make the entry match a folder
    // below.
    QTest::newRow("the drive entry") << "C:\\ (12.5% free)\tx"
                                     << "C:\\" << true;
    QTest::newRow("the drive entry, a folder") << "C:\\ (12.5% free)\tx"
                                               << "C:\\Users" << false;
    QTest::newRow("another drive") << "D:\\"
                                   << "C:\\" << false;
    QTest::newRow("only A-Z fold") << "C:\\\u00c9"
                                   << "C:\\\u00e9" << false;
  }
  void samefolder() {
    QFETCH(QString, entry);
    QFETCH(QString, folder);
    QFETCH(bool, same);
    QCOMPARE(local::samefolder(entry, folder), same);
  }

  void folder_data() {
    QTest::addColumn<QString>("localpath");
    QTest::addColumn<QString>("expected");
    QTest::newRow("file") << "/a b/c/x.txt"
                          << "/a b/c";
    // The root keeps its slash; cutting at the last '/' alone would leave an empty string.
    QTest::newRow("at the top") << "/x.txt"
                                << "/";
    QTest::newRow("no slash") << "x.txt"
                              << "x.txt";
  }
  void folder() {
    QFETCH(QString, localpath);
    QFETCH(QString, expected);
    QCOMPARE(local::folder(localpath), expected);
  }

  // The result is a percentage of the bytes available to the user: 25 of 200 gives 12.5. The
  // lower-case letter must find D: too.
  void freepercent() {
    std::optional<double> d = local::freepercent(u'd');
    QVERIFY(d);
    QStorageInfo fs(dir_);
    QVERIFY(fs.bytesTotal() > 0);
    // Other processes write to the same file system meanwhile; a point either way is plenty.
    QVERIFY2(std::abs(*d - 100.0 * double(fs.bytesAvailable()) / double(fs.bytesTotal())) < 1.0,
             qPrintable(QString::number(*d)));
    QVERIFY(!local::freepercent(u'E'));  // an image: nothing to ask
    QVERIFY(!local::freepercent(u'F'));  // its mount root is not there
    QVERIFY(!local::freepercent(u'Q'));
  }

  void openandhelp() {
    urlcatcher c;
    // Takes over openUrl for file URLs in the whole process, so no real program starts and openUrl
    // succeeds once take is invoked.
    QDesktopServices::setUrlHandler("file", &c, "take");
    const QString file = at("a b/x y.txt");
    QVERIFY(shell::open(file));
    write(at("help.html"), "<html></html>");
    QVERIFY(shell::help(at("help.html")));
    QVERIFY(!shell::help(at("missing.html")));
    // Removed before the comparison, which returns from the test when it fails.
    QDesktopServices::unsetUrlHandler("file");
    QCOMPARE(c.urls,
             (QList<QUrl>{QUrl::fromLocalFile(file), QUrl::fromLocalFile(at("help.html"))}));
  }

  void showinfolder() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    QVERIFY(bus.isConnected());
    urlcatcher c;
    QDesktopServices::setUrlHandler("file", &c, "take");
    const QString file = at("a b/x y.txt");

    fakefilemanager fm;
    // The object goes on the bus before the name, so whoever sees the name finds the object.
    // ExportAllSlots is needed because ShowItems is not marked scriptable.
    QVERIFY(
        bus.registerObject("/org/freedesktop/FileManager1", &fm, QDBusConnection::ExportAllSlots));
    QVERIFY(bus.registerService("org.freedesktop.FileManager1"));
    QVERIFY(shell::showinfolder(file));
    // One call with one URI. The path begins with '/', so the result has three slashes, and its
    // spaces must arrive as %20.
    QCOMPARE(fm.calls, (QList<QStringList>{{"file://" + QString(file).replace(" ", "%20")}}));
    QVERIFY(c.urls.isEmpty());  // the file manager answered: no folder opened besides

    // Nobody owns the name now: the folder opens instead.
    QVERIFY(bus.unregisterService("org.freedesktop.FileManager1"));
    bus.unregisterObject("/org/freedesktop/FileManager1");
    QVERIFY(shell::showinfolder(file));
    // Still the one call from before, so the second success came from the fallback.
    QCOMPARE(fm.calls.size(), 1);
    QDesktopServices::unsetUrlHandler("file");
    QCOMPARE(c.urls, QList<QUrl>{QUrl::fromLocalFile(at("a b"))});
  }

  void terminal() {
    const QByteArray path = qgetenv("PATH");
    const QString bin = at("bin"), empty = at("empty bin"), folder = at("a b");
    QVERIFY(QDir().mkpath(bin) && QDir().mkpath(empty) && QDir().mkpath(folder));
    // The script writes '%1.new' and then renames it: the redirection creates an empty file at
    // once, and waiting on that name could read it before pwd has written.
    const QString out = at("pwd.txt");
    // pwd -P: the directory the program was started in, not an inherited $PWD.
    write(bin + "/x-terminal-emulator",
          QStringLiteral("#!/bin/sh\npwd -P > '%1.new' && mv '%1.new' '%1'\n").arg(out).toUtf8());
    // write() leaves the script without execute permission, and it could not be started.
    QVERIFY(QFile::setPermissions(bin + "/x-terminal-emulator",
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    // The fake's folder comes first so that it wins over an installed terminal; the rest stays for
    // the script's mv.
    qputenv("PATH", QFile::encodeName(bin) + ':' + path);
    QVERIFY(shell::terminal(folder));
    // The program is detached and its end is not reported, so the test polls for its output.
    QTRY_VERIFY(QFile::exists(out));
    QFile f(out);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // pwd -P resolves symbolic links, and the temporary folder may lie behind one, so the expected
    // path is resolved as well.
    QCOMPARE(QString::fromUtf8(f.readAll()).trimmed(), QFileInfo(folder).canonicalFilePath());
    QVERIFY(!shell::terminal(at("no such folder")));

    qputenv("PATH", QFile::encodeName(empty));
    // Kept in a variable so that PATH is restored before a failing check can leave the test.
    const bool started = shell::terminal(folder);
    qputenv("PATH", path);
    QVERIFY(!started);
  }

  void taskbar() {
    launcherlistener l;
    // The empty service name accepts any sender; path, interface and signal name do the filtering.
    QVERIFY(QDBusConnection::sessionBus().connect(QString(), "/com/nuvrel/nvdesk",
                                                  "com.canonical.Unity.LauncherEntry", "Update", &l,
                                                  SLOT(update(QString, QVariantMap))));
    // The match rule may reach the bus after connect returns: a marker update is sent until one
    // comes back, and the markers are then left out of what is checked.
    constexpr double marker = 0.125;
    // Exact comparison works because 0.125 is a power of two, and none of the values checked later
    // equals it.
    auto marked = [&] {
      return std::any_of(l.updates.begin(), l.updates.end(), [&](const auto& u) {
        return u.second.value("progress").toDouble() == marker;
      });
    };
    // At most 100 rounds of 10 ms, about a second; qWait runs the event loop, without which no
    // signal would be delivered.
    for (int i = 0; i < 100 && !marked(); ++i) {
      taskbar::progress(marker);
      QTest::qWait(10);
    }
    QVERIFY(marked());
    taskbar::progress(0.25);
    taskbar::progress(1.5);
    taskbar::off();
    // Run again at each retry, since markers sent earlier may still be arriving among the real
    // updates.
    auto unmarked = [&] {
      l.updates.erase(std::remove_if(l.updates.begin(), l.updates.end(),
                                     [&](const auto& u) {
                                       return u.second.value("progress").toDouble() == marker;
                                     }),
                      l.updates.end());
      return l.updates.size();
    };
    QTRY_COMPARE(unmarked(), qsizetype(3));
    // 1.5 is clamped to 1.0, and off() sends zero progress together with the hidden flag.
    const struct {
      double progress;
      bool visible;
    } expected[] = {{0.25, true}, {1.0, true}, {0.0, false}};
    for (int i = 0; i < 3; ++i) {
      const auto& [app, props] = l.updates[i];
      QCOMPARE(app, "application://nvdesk.desktop");
      QCOMPARE(props.value("progress").typeId(), QMetaType::Double);
      QCOMPARE(props.value("progress").toDouble(), expected[i].progress);
      QCOMPARE(props.value("progress-visible").typeId(), QMetaType::Bool);
      QCOMPARE(props.value("progress-visible").toBool(), expected[i].visible);
    }
  }

  // No device comes or goes here; this makes and tears down the monitor (under the sanitizers
  // too), whether or not the system lets it be made.
  void devicewatchconstructs() { devicewatch w; }
};

// Supplies main with the application object whose event loop the D-Bus tests need; the moc include
// follows because the Q_OBJECT classes are defined in a .cpp.
QTEST_MAIN(shelltest)
#include "shell_test.moc"
