// The result store and the results list's model: size texts, rows read back as stored while a
// search thread adds, and the sort orders of each column.
#include <QTableView>
#include <QtTest>
#include <limits>
#include <random>
#include <thread>

#include "desk/results.h"

namespace {

// C:\d<i>\ and a name whose length varies, so that a few thousand rows fill more than one
// chunk of the text arena.
std::u16string pathof(uint32_t i) {
  std::u16string p = u"C:\\d";
  p += QString::number(i % 97).toStdU16String();
  p += u"\\f";
  p += QString::number(i).toStdU16String();
  p += u'-';
  p.append(i % 1000, char16_t(u'a' + i % 26));
  return p;
}
uint32_t nameoffset(const std::u16string& p) {
  return uint32_t(p.rfind(u'\\') + 1);
}

// The rows the sort cases use: names equal but for case, identical names, a prefix, a
// character between the cases ('_'), non-ASCII letters, CJK, and a surrogate pair whose folded
// forms are equal (U+10400 and U+10428).
struct tricky {
  const char16_t* folder;
  const char16_t* name;
  int64_t time;
  uint64_t size;
};
const tricky rows[] = {
    {u"C:\\x\\", u"b.txt", 300, 10},              // 0
    {u"C:\\y\\", u"B.txt", 100, 2000},            // 1
    {u"C:\\y\\", u"a.txt", 300, 10},              // 2
    {u"C:\\a\\", u"\u00c4.txt", 1, 5000},         // 3
    {u"c:\\A\\", u"\u00e4.txt", 200, 0},          // 4
    {u"C:\\z\\", u"b.txt", 100, 10},              // 5
    {u"C:\\", u"\U00010400.txt", 0, 1ull << 40},  // 6
    {u"C:\\", u"\U00010428.txt", 400, 2000},      // 7
    {u"C:\\x\\", u"_readme", 300, 7},             // 8
    {u"D:\\", u"\u6587\u4ef6.doc", 50, 10},       // 9
    {u"C:\\x\\", u"a", 100, 3},                   // 10
};

void fill(results::store& s) {
  for (const tricky& r : rows) {
    std::u16string folder = r.folder, path = folder + r.name;
    QVERIFY(s.add(int64_t(&r - rows) + 100, r.time, r.size, path, uint32_t(folder.size())));
  }
}

std::vector<uint32_t> vieworder(const results::model& m) {
  std::vector<uint32_t> v;
  for (int i = 0; i < m.rowCount(); ++i) v.push_back(m.data(m.index(i, 0), Qt::UserRole).toUInt());
  return v;
}

}  // namespace

Q_DECLARE_METATYPE(std::vector<uint32_t>)

class resultstest : public QObject {
  Q_OBJECT
 private slots:
  void sizetext_data() {
    QTest::addColumn<quint64>("size");
    QTest::addColumn<QString>("text");
    const uint64_t k = 1024;
    QTest::newRow("0") << quint64(0) << "0 KB";
    QTest::newRow("1") << quint64(1) << "1 KB";
    QTest::newRow("1024") << quint64(1024) << "1 KB";
    QTest::newRow("1025") << quint64(1025) << "1 KB";
    QTest::newRow("2047") << quint64(2047) << "1 KB";
    QTest::newRow("1048576") << quint64(1048576) << "1024 KB";
    QTest::newRow("1049600") << quint64(1049600) << "1 MB";
    QTest::newRow("5000000") << quint64(5000000) << "4 MB";
    QTest::newRow("GB") << quint64(5 * k * k * k + 1) << "5 GB";
    QTest::newRow("TB") << quint64(1025 * k * k * k) << "1 TB";
    QTest::newRow("3 PB") << quint64(3 * k * k * k * k * k) << "3 PB";
    QTest::newRow("no unit past PB") << quint64(2048 * k * k * k * k * k) << "2048 PB";
    QTest::newRow("largest") << std::numeric_limits<quint64>::max() << "16384 PB";
  }
  void sizetext() {
    QFETCH(quint64, size);
    QFETCH(QString, text);
    QCOMPARE(results::sizetext(size), text);
  }

  void timetext() {
    QCOMPARE(results::timetext(0), QString());
    // 2021-03-14 09:35:12 UTC: 132601881120000000 in 100 ns units since 1601.
    QDateTime t(QDate(2021, 3, 14), QTime(9, 35, 12), Qt::UTC);
    QCOMPARE(results::timetext(132601881120000000),
             QLocale::system().toString(t.toLocalTime(), QLocale::ShortFormat));
  }

  // Rows over three blocks and two arena chunks come back as stored; a full store refuses rows.
  void store() {
    results::store s(3000);
    uint64_t text = 0;
    for (uint32_t i = 0; i < 3000; ++i) {
      std::u16string p = pathof(i);
      text += p.size() * 2;
      QCOMPARE(s.add(i * 7, -int64_t(i), uint64_t(i) << 33, p, nameoffset(p)), i + 1);
    }
    QVERIFY(text > 2u << 20);  // more than one chunk of text (2 MiB)
    QCOMPARE(s.add(1, 1, 1, u"C:\\late", 3), 0u);
    QCOMPARE(s.count(), 3000u);
    for (uint32_t i = 0; i < 3000; ++i) {
      std::u16string p = pathof(i);
      results::store::row r = s.at(i);
      QCOMPARE(r.entry, int64_t(i) * 7);
      QCOMPARE(r.time, -int64_t(i));
      QCOMPARE(r.size, uint64_t(i) << 33);
      QCOMPARE(r.path, QStringView(p));
      QCOMPARE(r.name, QStringView(p).mid(nameoffset(p)));
    }
    results::store::usage u = s.memory();
    QCOMPARE(u.text, text);
    QVERIFY(u.other >= 3000 * 40);
    s.clear();
    QCOMPARE(s.count(), 0u);
    QCOMPARE(s.memory().text, 0u);
    QCOMPARE(s.add(5, 6, 7, u"C:\\again", 3), 1u);
    QCOMPARE(s.at(0).name, QStringView(u"again"));
    // A name offset past the path gives an empty name, not a read beyond it.
    QCOMPARE(s.add(5, 6, 7, u"C:\\x", 99), 2u);
    QCOMPARE(s.at(1).name, QStringView());
  }

  // A search thread adds at full speed while the window shows and reads what has arrived.
  void concurrent() {
    results::store s;
    results::model m(s);
    QTableView view;
    view.setModel(&m);
    view.resize(600, 400);
    view.show();
    const uint32_t total = 200000;
    std::jthread search([&] {  // joined on a failed check too
      for (uint32_t i = 0; i < total; ++i) {
        std::u16string p = u"C:\\f";
        p += QString::number(i).toStdU16String();
        s.add(i, i, i, p, 3);
      }
    });
    int syncs = 0;
    while (m.rowCount() < int(total)) {
      m.sync();
      ++syncs;
      int n = m.rowCount();
      for (int v : {0, n / 2, n - 1}) {
        if (v < 0 || v >= n) continue;
        QCOMPARE(m.data(m.index(v, 3), Qt::DisplayRole).toString(), "C:\\f" + QString::number(v));
        QCOMPARE(m.data(m.index(v, 0), Qt::DisplayRole).toString(), "f" + QString::number(v));
      }
      view.scrollToBottom();
      QCoreApplication::processEvents();
    }
    search.join();
    m.sync();
    QCOMPARE(m.rowCount(), int(total));
    QVERIFY(syncs > 1);
    s.clear();
    // Until the reset the view may still ask for rows the store no longer has.
    QVERIFY(!m.data(m.index(5, 0), Qt::DisplayRole).isValid());
    m.reset();
    QCOMPARE(m.rowCount(), 0);
  }

  // The sort's folded comparison agrees with Qt's case-insensitive one on every pair.
  void foldedcompare() {
    QStringList texts = {u"a"_qs,
                         u"A"_qs,
                         u"_"_qs,
                         u"\u00c4"_qs,
                         u"\u00e4"_qs,
                         u"\u212a"_qs,
                         u"k"_qs,
                         u"\u00df"_qs,
                         u"ss"_qs,
                         u"\u03a3"_qs,
                         u"\u03c2"_qs,
                         u"\u03c3"_qs,
                         u"\U00010400"_qs,
                         u"\U00010428"_qs,
                         u"\uffff"_qs,
                         QString(QChar(0xd801)),
                         QString(QChar(0xdc00)),
                         u"\u6587"_qs,
                         QString(),
                         u"ab"_qs};
    for (const QString& a : texts)
      for (const QString& b : texts) {
        int want = QStringView(a).compare(b, Qt::CaseInsensitive);
        int got = results::foldedcompare(a, b);
        QVERIFY2((want < 0) == (got < 0) && (want > 0) == (got > 0),
                 qPrintable(a.toUcs4().isEmpty() ? "empty" : QString::number(a.toUcs4()[0], 16)));
      }
  }

  // A folder comes without a size (-1 from the service): its cell is blank, an empty file's is
  // 0 KB, and by size a folder sorts below every file.
  void foldersHaveNoSize() {
    results::store s;
    results::model m(s);
    QVERIFY(s.add(1, 0, uint64_t(int64_t(-1)), u"C:\\docs", 3));
    QVERIFY(s.add(2, 0, 0, u"C:\\empty.txt", 3));
    QVERIFY(s.add(3, 0, 10, u"C:\\ten.txt", 3));
    m.sync();
    QCOMPARE(m.data(m.index(0, 2), Qt::DisplayRole).toString(), QString());
    QCOMPARE(m.data(m.index(1, 2), Qt::DisplayRole).toString(), QString("0 KB"));
    QCOMPARE(m.data(m.index(2, 2), Qt::DisplayRole).toString(), QString("1 KB"));
    m.sortby(2, 1);
    QCOMPARE(vieworder(m), (std::vector<uint32_t>{2, 1, 0}));
    m.sortby(2, -1);
    QCOMPARE(vieworder(m), (std::vector<uint32_t>{0, 1, 2}));
  }

  void sort_data() {
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("direction");
    QTest::addColumn<std::vector<uint32_t>>("order");
    using v = std::vector<uint32_t>;
    QTest::newRow("name down") << 0 << 1 << v{8, 10, 2, 1, 0, 5, 3, 4, 9, 6, 7};
    QTest::newRow("name up") << 0 << -1 << v{7, 6, 9, 4, 3, 0, 5, 1, 2, 10, 8};
    QTest::newRow("time down") << 1 << 1 << v{7, 0, 2, 8, 4, 1, 5, 10, 9, 3, 6};
    QTest::newRow("time up") << 1 << -1 << v{6, 3, 9, 1, 5, 10, 4, 0, 2, 8, 7};
    QTest::newRow("size down") << 2 << 1 << v{6, 3, 1, 7, 0, 2, 5, 9, 8, 10, 4};
    QTest::newRow("size up") << 2 << -1 << v{4, 10, 8, 0, 2, 5, 9, 1, 7, 3, 6};
    QTest::newRow("path down") << 3 << 1 << v{3, 4, 8, 10, 0, 2, 1, 5, 6, 7, 9};
    QTest::newRow("path up") << 3 << -1 << v{9, 7, 6, 5, 1, 2, 0, 10, 8, 4, 3};
  }
  void sort() {
    QFETCH(int, column);
    QFETCH(int, direction);
    QFETCH(std::vector<uint32_t>, order);
    results::store s;
    results::model m(s);
    fill(s);
    m.sync();
    QPersistentModelIndex current = m.index(3, 1);  // row 3 stays current wherever it goes
    m.sortby(column, direction);
    QCOMPARE(vieworder(m), order);
    for (int v = 0; v < m.rowCount(); ++v) {
      QCOMPARE(m.rownumber(v), order[size_t(v)]);
      QCOMPARE(m.data(m.index(v, 0), Qt::DisplayRole).toString(),
               QString::fromUtf16(rows[order[size_t(v)]].name));
    }
    QCOMPARE(uint32_t(current.row()),
             uint32_t(std::find(order.begin(), order.end(), 3u) - order.begin()));
    QCOMPARE(current.column(), 1);
    // Rows that arrive after the sort come after the sorted ones, in arrival order.
    QVERIFY(s.add(1, 1, 1, u"C:\\0", 3));
    QVERIFY(s.add(2, 2, 2, u"C:\\1", 3));
    m.sync();
    order.push_back(11);
    order.push_back(12);
    QCOMPARE(vieworder(m), order);
    QCOMPARE(m.data(m.index(12, 0), Qt::DisplayRole).toString(), "1");
    // Sorting again takes them in.
    m.sortby(2, 1);
    QCOMPARE(vieworder(m), (std::vector<uint32_t>{6, 3, 1, 7, 0, 2, 5, 9, 8, 10, 12, 11, 4}));
  }

  // Many names with long shared prefixes, case variants and non-ASCII units: the order is the
  // one the comparison defines (case-insensitive, then exact, then arrival) and a permutation.
  void sortmany() {
    results::store s;
    results::model m(s);
    std::mt19937 rng(7);
    const char16_t alphabet[] = u"aAbB_-.0\u00e4\u00c4\u03c3\u03a3\U00010400\U00010428";
    const size_t letters = std::size(alphabet) - 1;
    for (uint32_t i = 0; i < 5000; ++i) {
      std::u16string name = i % 3 ? u"Quarterly Review 2021-" : u"QUARTERLY review 2021-";
      for (size_t n = rng() % 12; n > 0; --n) name += alphabet[rng() % letters];
      std::u16string path = u"C:\\r\\" + name;
      QVERIFY(s.add(i, 0, 0, path, 5));
    }
    m.sync();
    for (int direction : {1, -1}) {
      m.sortby(0, direction);
      std::vector<uint32_t> v = vieworder(m);
      std::vector<uint32_t> sorted = v;
      std::sort(sorted.begin(), sorted.end());
      for (uint32_t i = 0; i < sorted.size(); ++i) QCOMPARE(sorted[i], i);
      for (size_t i = 1; i < v.size(); ++i) {
        QStringView a = s.at(v[i - 1]).name, b = s.at(v[i]).name;
        int c = a.compare(b, Qt::CaseInsensitive);
        if (c == 0) c = a.compare(b);
        c *= direction;
        QVERIFY2(c < 0 || (c == 0 && v[i - 1] < v[i]),
                 qPrintable(a.toString() + " / " + b.toString()));
      }
    }
  }

  void headers() {
    results::store s;
    results::model m(s);
    QSignalSpy changed(&m, &QAbstractItemModel::headerDataChanged);
    m.setheaders({"Name", "Modified", "Size", "Path", "Intact"});
    QCOMPARE(changed.count(), 1);
    QCOMPARE(m.columnCount(), 5);
    QCOMPARE(m.headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), "Size");
    QCOMPARE(m.headerData(3, Qt::Horizontal, Qt::DisplayRole).toString(), "Path");
    QCOMPARE(m.headerData(4, Qt::Horizontal, Qt::DisplayRole).toString(), "Intact");
  }

  // Deleted mode's column: the share still intact (cut down: one reused cluster in a thousand
  // is no longer 100%, a sliver left is "<1%", never 0%), the state as tooltip and icon, the
  // unknown neither whole nor overwritten; sorted most intact first, the unknown last.
  void recoverycolumn() {
    results::store s;
    results::model m(s);
    m.setstates({"unknown", "whole", "partly", "overwritten"}, {QIcon(), whole, partly, gone});
    const struct {
      int32_t reused;
      const char* shown;
      const char* state;
    } rows[] = {{0, "100%", "whole"},        {1, "99%", "partly"},   {-1, "", "unknown"},
                {1000, "0%", "overwritten"}, {371, "62%", "partly"}, {5000, "", "unknown"},
                {995, "<1%", "partly"}};
    for (const auto& r : rows) QVERIFY(s.add(int64_t(&r - rows), 0, 0, u"C:\\x", 3, r.reused));
    m.sync();
    for (int i = 0; i < int(std::size(rows)); ++i) {
      QCOMPARE(m.data(m.index(i, 4), Qt::DisplayRole).toString(), QString(rows[i].shown));
      QCOMPARE(m.data(m.index(i, 4), Qt::ToolTipRole).toString(), QString(rows[i].state));
    }
    QCOMPARE(m.data(m.index(0, 4), Qt::DecorationRole).value<QIcon>().cacheKey(), whole.cacheKey());
    QCOMPARE(m.data(m.index(4, 4), Qt::DecorationRole).value<QIcon>().cacheKey(),
             partly.cacheKey());
    QVERIFY(m.data(m.index(2, 4), Qt::DecorationRole).value<QIcon>().isNull());
    m.sortby(4, 1);
    QCOMPARE(entries(s, m), (std::vector<int64_t>{0, 1, 4, 6, 3, 2, 5}));
    m.sortby(4, -1);
    QCOMPARE(entries(s, m), (std::vector<int64_t>{2, 5, 3, 6, 4, 1, 0}));  // equal: arrival order
  }

  // The filter keeps the rows that can come back whole, in the sort's order, takes the rows
  // that arrive later, keeps a selected row selected through a sort, and gives every row back.
  void wholeonlyfilter() {
    results::store s;
    results::model m(s);
    QTableView view;
    view.setModel(&m);
    const int32_t reused[] = {0, 500, 0, -1, 1000, 0};
    const auto add = [&](int64_t entry, int64_t time) {
      QVERIFY(s.add(entry, time, 1, u"C:\\x", 3, reused[entry]));
    };
    for (int64_t e = 0; e < 4; ++e) add(e, 10 * e);
    m.sync();
    m.setwholeonly(true);
    QCOMPARE(entries(s, m), (std::vector<int64_t>{0, 2}));
    m.sortby(1, 1);  // latest first
    QCOMPARE(entries(s, m), (std::vector<int64_t>{2, 0}));
    view.selectionModel()->select(m.index(1, 0), QItemSelectionModel::Select);
    add(4, 40);
    add(5, 50);
    m.sync();
    QCOMPARE(entries(s, m), (std::vector<int64_t>{2, 0, 5}));
    m.sortby(1, 1);
    QCOMPARE(entries(s, m), (std::vector<int64_t>{5, 2, 0}));
    const QModelIndexList picked = view.selectionModel()->selectedIndexes();
    QCOMPARE(picked.size(), 1);
    QCOMPARE(s.at(m.rownumber(picked.front().row())).entry, 0);
    m.setwholeonly(false);
    QCOMPARE(entries(s, m), (std::vector<int64_t>{5, 4, 3, 2, 1, 0}));
  }

 private:
  QIcon whole = dot(Qt::green), partly = dot(Qt::yellow), gone = dot(Qt::red);
  static QIcon dot(QColor c) {
    QPixmap p(8, 8);
    p.fill(c);
    return QIcon(p);
  }
  static std::vector<int64_t> entries(const results::store& s, const results::model& m) {
    std::vector<int64_t> out;
    for (int i = 0; i < m.rowCount(); ++i) out.push_back(s.at(m.rownumber(i)).entry);
    return out;
  }
};

QTEST_MAIN(resultstest)
#include "results_test.moc"
