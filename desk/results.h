// The results of a search as the window holds them: a store that the search thread fills while
// the user-interface thread reads it, and the table model the results list shows.
#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/lock.h"

namespace results {

// "0 KB" for 0, "1 KB" for sizes of 1 to 1024 bytes; otherwise divided by 1024, and again while
// the result is still above 1024: KB after one division, MB after two, then GB, TB and PB; the
// whole number, fractions cut (1048576 -> "1024 KB", 1049600 -> "1 MB", 5000000 -> "4 MB").
QString sizetext(uint64_t size);
// The size the service gives a folder (-1, stored as the largest value): no size, shown blank and
// sorted below every file.
inline constexpr uint64_t nosize = ~uint64_t{0};
// A name or path as the list and the dialogs show it: unchanged, unless it holds a character that
// would act instead of being read (a control character, a newline, a bidi control) or a lone
// surrogate; then in the quoting nvfind uses on a terminal ('a'$'\n''b'), with U+FFFD for the
// surrogate.
QString shown(QStringView name);
// A FILETIME (100 ns units since 1601, UTC) as the user's short local date and time; "" for 0.
QString timetext(int64_t filetime);

// What a deleted file's reused share (thousandths, -1 when not known) says of its recovery: every
// cluster still free, some reused, all reused, or not judged (the service could not read the
// volume's $Bitmap). Unknown is never taken for either end.
enum class recoverable : int { unknown = 0, whole = 1, partly = 2, overwritten = 3 };
recoverable recoverability(int32_t reused);
// The share still intact (1 minus the reused share) as a whole percentage, cut down so that a
// file with a single reused cluster never reads 100% ("<1%" for a sliver); "" when not known.
QString intacttext(int32_t reused);

// The rows of a search in arrival order: entry, time, size, full path, and the name as the
// path's tail from nameoffset on.
//
// Rows live in blocks of 1024 and paths in a UTF-16 arena of 2 MiB slabs, so that nothing
// stored ever moves: a reader holds a row's text without a copy. add() runs on the search
// thread, everything else on the user-interface thread. The block table is allocated whole up
// front and a row is published by the release store of the count, so a reader of the rows
// below count() takes no lock and never waits for the search thread.
//
// The store holds at most maxrows rows (40 bytes each beside their text: 2 GB at the cap, room
// for every file of several large volumes). add() returns 0 once it is full, or when no memory
// can be had for a row: the row is dropped, and the caller should end its search.
class store {
 public:
  static constexpr uint32_t blockrows = 1024;
  static constexpr uint32_t maxrows = 50'000'000;

  // limit: the most rows it takes (tests use a small one).
  explicit store(uint32_t limit = maxrows);
  ~store();
  store(const store&) = delete;
  store& operator=(const store&) = delete;

  // The row count after adding, or 0 when the store is full. Thread-safe against the user-
  // interface thread's reads.
  // reused: a deleted file's clusters now in use, in thousandths (0 to 1000), -1 when not
  // known. A path longer than maxpath units is not taken.
  static constexpr uint32_t maxpath = (1u << 21) - 1;
  uint32_t add(int64_t entry, int64_t time, uint64_t size, std::u16string_view path,
               uint32_t nameoffset, int32_t reused = -1);
  // User-interface thread, while no search adds.
  void clear();
  // Any thread.
  uint32_t count() const { return count_.load(std::memory_order_acquire); }

  struct row {
    int64_t entry;
    int64_t time;
    uint64_t size;
    QStringView path;
    QStringView name;
    int32_t reused;  // -1: not known
  };
  // n < count().
  row at(uint32_t n) const;

  // What the store holds: the bytes of path text, and every other byte it allocated (rows,
  // block table, the arena's unused tails).
  struct usage {
    size_t text = 0;
    size_t other = 0;
  };
  usage memory() const;

 private:
  // 40 bytes a row; the path points into the arena.
  struct stored {
    int64_t entry;
    int64_t time;
    uint64_t size;
    const char16_t* path;
    uint32_t length : 21;
    uint32_t reused : 11;  // the share plus one; 0: not known
    uint32_t nameoffset;
  };
  // Memory comes in slabs of 2 MiB (or a multiple), aligned so that the kernel may back each
  // with one huge page: a million rows then cost a few hundred page faults, not tens of
  // thousands. Rows and text take slabs of their own.
  struct slab {
    void* p;
    size_t bytes;
  };
  static constexpr size_t slabbytes = size_t(2) << 20;
  static constexpr size_t blockbytes = blockrows * sizeof(stored);

  void* newslab(size_t bytes) NV_REQUIRES(mu_);
  stored* newblock() NV_REQUIRES(mu_);
  const char16_t* keep(std::u16string_view path) NV_REQUIRES(mu_);

  const uint32_t limit_;
  const uint32_t maxblocks_;
  std::atomic<uint32_t> count_{0};
  // Written by add() before the count that covers the block is published; read without the lock.
  std::unique_ptr<stored*[]> blocks_;
  mutable platform::mutex mu_;  // the writer's side: slabs and text accounting
  std::vector<slab> slabs_ NV_GUARDED_BY(mu_);
  size_t slabtotal_ NV_GUARDED_BY(mu_) = 0;       // bytes of all slabs together
  char* blockfree_ NV_GUARDED_BY(mu_) = nullptr;  // room for blocks in the current row slab
  size_t blockleft_ NV_GUARDED_BY(mu_) = 0;       // its bytes
  char16_t* free_ NV_GUARDED_BY(mu_) = nullptr;   // the current text slab's free tail
  size_t left_ NV_GUARDED_BY(mu_) = 0;            // its units
  size_t text_ NV_GUARDED_BY(mu_) = 0;            // path bytes stored
};

// The results list's model. Columns: 0 name, 1 time, 2 size, 3 path, 4 the share of a
// deleted file's clusters still intact (intacttext; the window shows it in deleted mode only),
// with the recoverability's icon and text as decoration and tooltip; the header texts come
// from setheaders (the language module's). Display texts are made in data(), for the rows on
// screen only; Qt::UserRole gives the row number (arrival order) of a view row, and the name's
// decoration comes from fileicon.
class model : public QAbstractTableModel {
  Q_OBJECT
 public:
  explicit model(store& s, QObject* parent = nullptr);

  void setheaders(const QStringList& five);
  // The texts and icons of recoverable's four states, in its order.
  void setstates(const QStringList& four, const QList<QIcon>& icons);
  // The icon of a row's name; folder: the row has no size (a folder). Unset: no icon.
  std::function<QIcon(QStringView name, bool folder)> fileicon;
  // Only the rows that can be recovered whole (every cluster still free), or all rows. The
  // sort and the rows still to come follow the filter.
  void setwholeonly(bool on);
  bool wholeonly() const { return wholeonly_; }
  // The local path of a volume path, for rows dragged out of the list; nullopt when the drive
  // has none. Unset: rows are not dragged.
  std::function<std::optional<QString>(const QString& volumepath)> localpath;
  // Shows the rows the store holds beyond those shown, in one insertion. The window calls it
  // from a timer while a search runs and once at its end.
  void sync();
  // After store::clear(): shows no rows (a model reset).
  void reset();
  // Sorts the shown rows. direction +1 (down arrow): names and paths A to Z, times and sizes
  // greatest first; -1 reverses that. Texts compare case-insensitively (as QStringView::compare
  // with Qt::CaseInsensitive), then case-sensitively; the intact share greatest first, not
  // known last; rows still equal keep their arrival order
  // in either direction, so the order is total and stable. Rows that arrive later are appended
  // after the sorted ones.
  void sortby(int column, int direction);
  uint32_t rownumber(int viewrow) const;
  // The bytes of the view order (the permutation of a sort).
  size_t memory() const { return (order_.capacity() + kept_.capacity()) * sizeof(uint32_t); }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  // Rows whose drive has a local path are dragged as their files (file URLs), the others not.
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& indexes) const override;

 private:
  store& s_;
  QStringList headers_;
  uint32_t shown_ = 0;
  // View row -> row number for the rows shown when last sorted; the rows after them are shown
  // in arrival order. Empty when unsorted.
  std::vector<uint32_t> order_;
  QStringList states_;
  QList<QIcon> stateicons_;
  // With the filter on: view row -> row number of the rows that pass, in the view order above.
  bool wholeonly_ = false;
  std::vector<uint32_t> kept_;
  // The row number of a view row with no filter.
  uint32_t sortedrow(uint32_t v) const { return v < order_.size() ? order_[v] : v; }
  void keep(uint32_t from, uint32_t to);
};

// The order a text sort gives, for tests: <0, 0 or >0 as QStringView::compare(a, b,
// Qt::CaseInsensitive), computed on the folded units the sort uses.
int foldedcompare(QStringView a, QStringView b);

}  // namespace results
