#include "desk/results.h"

#include <sys/mman.h>

#include <QChar>
#include <QDateTime>
#include <QLocale>
#include <QMimeData>
#include <QUrl>
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "client/escaped.h"

namespace results {

QString shown(QStringView name) {
  const std::u16string_view units(reinterpret_cast<const char16_t*>(name.utf16()),
                                  size_t(name.size()));
  if (!client::escaped::needed(units)) return name.toString();
  const std::u16string out = client::escaped::shellescape(units);
  return QString::fromUtf16(out.data(), qsizetype(out.size()));
}

QString sizetext(uint64_t size) {
  // An empty file is empty, not rounded up to a kilobyte.
  if (size == 0) return QStringLiteral("0 KB");
  if (size <= 1024) return QStringLiteral("1 KB");
  static const char* const units[] = {"KB", "MB", "GB", "TB", "PB"};
  double v = double(size) / 1024;
  size_t unit = 0;
  while (v > 1024 && unit + 1 < std::size(units)) {
    v /= 1024;
    ++unit;
  }
  return QString::number(uint64_t(v)) + u' ' + QLatin1String(units[unit]);
}

recoverable recoverability(int32_t reused) {
  if (reused < 0 || reused > 1000) return recoverable::unknown;
  return reused == 0      ? recoverable::whole
         : reused == 1000 ? recoverable::overwritten
                          : recoverable::partly;
}

QString intacttext(int32_t reused) {
  if (recoverability(reused) == recoverable::unknown) return {};
  const int intact = 1000 - reused;
  if (intact > 0 && intact < 10) return QStringLiteral("<1%");
  return QString::number(intact / 10) + QLatin1Char('%');
}

QString timetext(int64_t filetime) {
  if (filetime == 0) return {};
  // FILETIME of 1970-01-01; the subtraction is done in a wider type so that no value overflows.
  constexpr int64_t unixepoch = 116444736000000000;
  __int128 ms = (__int128(filetime) - unixepoch) / 10000;
  QDateTime t = QDateTime::fromMSecsSinceEpoch(int64_t(ms), Qt::LocalTime);
  if (!t.isValid()) return {};
  return QLocale::system().toString(t, QLocale::ShortFormat);
}

// --- store --------------------------------------------------------------------------------

store::store(uint32_t limit)
    : limit_(std::min(limit, maxrows)),
      maxblocks_((limit_ + blockrows - 1) / blockrows),
      blocks_(new stored*[maxblocks_]()) {}

store::~store() {
  clear();
}

void* store::newslab(size_t bytes) {
  bytes = (bytes + slabbytes - 1) / slabbytes * slabbytes;
  // Mapped with a slab's worth to spare, then trimmed to an aligned slab.
  size_t len = bytes + slabbytes;
  void* m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  uintptr_t at = (uintptr_t(m) + slabbytes - 1) & ~uintptr_t(slabbytes - 1);
  size_t head = at - uintptr_t(m);
  if (head) munmap(m, head);
  if (len - head > bytes) munmap(reinterpret_cast<char*>(at) + bytes, len - head - bytes);
  void* p = reinterpret_cast<void*>(at);
  madvise(p, bytes, MADV_HUGEPAGE);  // a hint: without huge pages the slab works as well
  slabs_.push_back({p, bytes});
  slabtotal_ += bytes;
  return p;
}

store::stored* store::newblock() {
  if (blockleft_ < blockbytes) {
    blockfree_ = static_cast<char*>(newslab(slabbytes));
    if (!blockfree_) return nullptr;
    blockleft_ = slabbytes;
  }
  stored* b = reinterpret_cast<stored*>(blockfree_);
  blockfree_ += blockbytes;
  blockleft_ -= blockbytes;
  return b;
}

const char16_t* store::keep(std::u16string_view path) {
  if (path.size() > left_) {
    size_t bytes = std::max(slabbytes, path.size() * sizeof(char16_t));
    free_ = static_cast<char16_t*>(newslab(bytes));
    if (!free_) {
      left_ = 0;
      return nullptr;
    }
    left_ = slabs_.back().bytes / sizeof(char16_t);
  }
  char16_t* p = free_;
  if (!path.empty()) std::memcpy(p, path.data(), path.size() * sizeof(char16_t));
  free_ += path.size();
  left_ -= path.size();
  text_ += path.size() * sizeof(char16_t);
  return p;
}

uint32_t store::add(int64_t entry, int64_t time, uint64_t size, std::u16string_view path,
                    uint32_t nameoffset, int32_t reused) {
  if (path.size() > maxpath) return 0;
  platform::lockguard l(mu_);
  uint32_t n = count_.load(std::memory_order_relaxed);
  if (n >= limit_) return 0;
  stored*& block = blocks_[n / blockrows];
  if (!block) {
    block = newblock();
    if (!block) return 0;
  }
  const char16_t* p = keep(path);
  if (!p) return 0;
  block[n % blockrows] = {entry,
                          time,
                          size,
                          p,
                          uint32_t(path.size()),
                          reused < 0 || reused > 1000 ? 0u : uint32_t(reused) + 1,
                          std::min<uint32_t>(nameoffset, uint32_t(path.size()))};
  count_.store(n + 1, std::memory_order_release);
  return n + 1;
}

void store::clear() {
  platform::lockguard l(mu_);
  count_.store(0, std::memory_order_release);
  std::fill(blocks_.get(), blocks_.get() + maxblocks_, nullptr);
  for (const slab& s : slabs_) munmap(s.p, s.bytes);
  slabs_.clear();
  slabs_.shrink_to_fit();
  slabtotal_ = 0;
  blockfree_ = nullptr;
  blockleft_ = 0;
  free_ = nullptr;
  left_ = 0;
  text_ = 0;
}

store::row store::at(uint32_t n) const {
  const stored& r = blocks_[n / blockrows][n % blockrows];
  QStringView path(r.path, qsizetype(r.length));
  return {r.entry, r.time, r.size, path, path.mid(r.nameoffset), int32_t(r.reused) - 1};
}

store::usage store::memory() const {
  platform::lockguard l(mu_);
  usage u;
  u.text = text_;
  u.other = sizeof(*this) + maxblocks_ * sizeof(stored*) + slabs_.capacity() * sizeof(slab) +
            slabtotal_ - text_;
  return u;
}

// --- sorting ------------------------------------------------------------------------------

namespace {

// The value QStringView::compare(Qt::CaseInsensitive) compares at unit i: the unit case-folded,
// or, for the low half of a surrogate pair, the folded code point.
inline char32_t folded(const char16_t* s, size_t i) {
  char16_t c = s[i];
  if (c < 0x80) return c >= u'A' && c <= u'Z' ? char32_t(c + 32) : char32_t(c);
  char32_t u = c;
  if (QChar::isLowSurrogate(c) && i > 0 && QChar::isHighSurrogate(s[i - 1]))
    u = QChar::surrogateToUcs4(s[i - 1], c);
  return QChar::toCaseFolded(u);
}

struct text {
  const char16_t* p;
  size_t n;
};

int foldedfrom(text a, text b, size_t from) {
  size_t l = std::min(a.n, b.n);
  for (size_t i = from; i < l; ++i) {
    char32_t x = folded(a.p, i), y = folded(b.p, i);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.n == b.n ? 0 : a.n < b.n ? -1 : 1;
}

// A row's place in a sort: a key that orders it, then its row number. For texts, the key holds
// the folded units from some depth on in an order-preserving code (a unit below 0x7f as one
// byte, any other as 0x7f and three bytes of its value), so that most comparisons are of two
// integers in one array instead of two strings somewhere in the arena.
struct item {
  uint64_t key;
  uint32_t row;
  uint16_t used;  // units wholly coded into the key
  uint8_t ended;  // the key reaches the text's end
};

void encode(item& it, text t, size_t from) {
  uint64_t key = 0;
  int bytes = 0;
  size_t i = from;
  while (i < t.n && bytes < 8) {
    char32_t v = folded(t.p, i);
    if (v < 0x7f) {
      key |= uint64_t(v) << (56 - 8 * bytes++);
      ++i;
      continue;
    }
    const uint8_t code[4] = {0x7f, uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    int fit = std::min(4, 8 - bytes);
    for (int k = 0; k < fit; ++k) key |= uint64_t(code[k]) << (56 - 8 * bytes++);
    if (fit < 4) break;  // the unit's tail goes into the next key
    ++i;
  }
  it.key = key;
  it.used = uint16_t(i - from);
  it.ended = i == t.n;
}

// Sorts items by text (folded, then exact), then row number. Runs of equal keys are sorted
// again on the keys of the units that follow, until they are whole texts or few.
template <class textof>
void sorttexts(item* first, item* last, textof textat) {
  auto exact = [&](const item& a, const item& b, size_t from) {
    text x = textat(a.row), y = textat(b.row);
    if (int c = foldedfrom(x, y, from)) return c < 0;
    int c = QStringView(x.p, qsizetype(x.n)).compare(QStringView(y.p, qsizetype(y.n)));
    if (c) return c < 0;
    return a.row < b.row;
  };
  struct span {
    item* first;
    item* last;
    size_t depth;
  };
  std::vector<span> work{{first, last, 0}};
  while (!work.empty()) {
    span s = work.back();
    work.pop_back();
    for (item* it = s.first; it != s.last; ++it) encode(*it, textat(it->row), s.depth);
    // Within a key, the texts that end there come first: each is a prefix of the others.
    std::sort(s.first, s.last, [](const item& a, const item& b) {
      if (a.key != b.key) return a.key < b.key;
      return a.ended > b.ended;
    });
    for (item* r = s.first; r != s.last;) {
      item* q = r + 1;
      while (q != s.last && q->key == r->key) ++q;
      item* m = r;
      while (m != q && m->ended) ++m;
      if (m - r > 1)
        std::sort(r, m, [&](const item& a, const item& b) { return exact(a, b, s.depth); });
      if (q - m > 1) {
        size_t next = s.depth + m->used;
        if (q - m > 32)
          work.push_back({m, q, next});
        else
          std::sort(m, q, [&](const item& a, const item& b) { return exact(a, b, next); });
      }
      r = q;
    }
  }
}

}  // namespace

int foldedcompare(QStringView a, QStringView b) {
  return foldedfrom({a.utf16(), size_t(a.size())}, {b.utf16(), size_t(b.size())}, 0);
}

// --- model --------------------------------------------------------------------------------

model::model(store& s, QObject* parent) : QAbstractTableModel(parent), s_(s) {}

void model::setheaders(const QStringList& five) {
  headers_ = five;
  emit headerDataChanged(Qt::Horizontal, 0, 4);
}

void model::setstates(const QStringList& four, const QList<QIcon>& icons) {
  states_ = four;
  stateicons_ = icons;
}

void model::keep(uint32_t from, uint32_t to) {
  // Rows past the sorted ones are in arrival order, as sortedrow gives them.
  for (uint32_t v = from; v < to; ++v) {
    const uint32_t n = sortedrow(v);
    if (recoverability(s_.at(n).reused) == recoverable::whole) kept_.push_back(n);
  }
}

void model::sync() {
  uint32_t n = s_.count();
  if (n <= shown_) return;
  if (!wholeonly_) {
    beginInsertRows({}, int(shown_), int(n - 1));
    shown_ = n;
    endInsertRows();
    return;
  }
  // The view learns of the passing rows as they are inserted, not before.
  std::vector<uint32_t> more;
  for (uint32_t r = shown_; r < n; ++r)
    if (recoverability(s_.at(r).reused) == recoverable::whole) more.push_back(r);
  shown_ = n;
  if (more.empty()) return;
  beginInsertRows({}, int(kept_.size()), int(kept_.size() + more.size() - 1));
  kept_.insert(kept_.end(), more.begin(), more.end());
  endInsertRows();
}

void model::reset() {
  beginResetModel();
  shown_ = 0;
  order_.clear();
  order_.shrink_to_fit();
  kept_.clear();
  kept_.shrink_to_fit();
  endResetModel();
}

void model::setwholeonly(bool on) {
  if (on == wholeonly_) return;
  beginResetModel();
  wholeonly_ = on;
  kept_.clear();
  if (on)
    keep(0, shown_);
  else
    kept_.shrink_to_fit();
  endResetModel();
}

uint32_t model::rownumber(int viewrow) const {
  uint32_t v = uint32_t(viewrow);
  if (wholeonly_) return v < kept_.size() ? kept_[v] : v;
  return sortedrow(v);
}

void model::sortby(int column, int direction) {
  if (column < 0 || column > 4 || (direction != 1 && direction != -1)) return;
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  // Selections and the current item follow their rows.
  const QModelIndexList persistent = persistentIndexList();
  std::vector<uint32_t> before;
  before.reserve(size_t(persistent.size()));
  for (const QModelIndex& i : persistent) before.push_back(rownumber(i.row()));

  // The order is total, so it does not depend on the order before: the rows are taken in
  // arrival order, which reads the store and its text in the order they lie in memory.
  std::vector<item> items(shown_);
  for (uint32_t n = 0; n < shown_; ++n) items[n] = {0, n, 0, 0};
  if (column == 1 || column == 2 || column == 4) {
    // Greatest first with +1; equal values keep their arrival order either way.
    for (item& it : items) {
      store::row r = s_.at(it.row);
      // A folder's nosize wraps to 0, below an empty file's 1.
      // The intact share plus one, 0 (last) when not known.
      uint64_t k =
          column == 2 ? r.size + 1
          : column == 4
              ? (recoverability(r.reused) == recoverable::unknown ? 0 : uint64_t(1001 - r.reused))
              : uint64_t(r.time) ^ (uint64_t(1) << 63);
      it.key = direction > 0 ? ~k : k;
    }
    std::sort(items.begin(), items.end(), [](const item& a, const item& b) {
      return a.key != b.key ? a.key < b.key : a.row < b.row;
    });
  } else {
    auto textat = [this, column](uint32_t row) {
      store::row r = s_.at(row);
      QStringView t = column == 0 ? r.name : r.path;
      return text{t.utf16(), size_t(t.size())};
    };
    sorttexts(items.data(), items.data() + items.size(), textat);
    if (direction < 0) {
      // Reversed, but identical texts stay in arrival order.
      std::reverse(items.begin(), items.end());
      for (auto r = items.begin(); r != items.end();) {
        text a = textat(r->row);
        auto q = r + 1;
        for (; q != items.end(); ++q) {
          text b = textat(q->row);
          if (b.n != a.n || std::memcmp(a.p, b.p, a.n * sizeof(char16_t)) != 0) break;
        }
        std::reverse(r, q);
        r = q;
      }
    }
  }
  order_.resize(shown_);
  order_.shrink_to_fit();
  for (uint32_t v = 0; v < shown_; ++v) order_[v] = items[v].row;
  std::vector<item>().swap(items);
  if (wholeonly_) {
    kept_.clear();
    keep(0, shown_);
  }

  if (!persistent.isEmpty()) {
    constexpr uint32_t none = ~uint32_t{0};
    std::vector<uint32_t> where(shown_, none);
    if (wholeonly_)
      for (uint32_t v = 0; v < kept_.size(); ++v) where[kept_[v]] = v;
    else
      for (uint32_t v = 0; v < shown_; ++v) where[order_[v]] = v;
    QModelIndexList after;
    after.reserve(persistent.size());
    for (qsizetype i = 0; i < persistent.size(); ++i) {
      uint32_t row = before[size_t(i)];
      after.push_back(row < shown_ && where[row] != none
                          ? index(int(where[row]), persistent[i].column())
                          : QModelIndex());
    }
    changePersistentIndexList(persistent, after);
  }
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

int model::rowCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  return wholeonly_ ? int(kept_.size()) : int(shown_);
}

int model::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : 5;
}

QVariant model::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  uint32_t n = rownumber(index.row());
  if (role == Qt::UserRole) return QVariant::fromValue(n);
  // A store cleared before the model was reset has no such row any more.
  if (n >= s_.count()) return {};
  store::row r = s_.at(n);
  if (role == Qt::DecorationRole) {
    if (index.column() == 0 && fileicon) return fileicon(r.name, r.size == nosize);
    if (index.column() == 4) return stateicons_.value(int(recoverability(r.reused)));
    return {};
  }
  if (role == Qt::ToolTipRole) {
    if (index.column() == 4) return states_.value(int(recoverability(r.reused)));
    return {};
  }
  if (role != Qt::DisplayRole) return {};
  switch (index.column()) {
    case 0:
      return shown(r.name);
    case 1:
      return timetext(r.time);
    case 2:
      return r.size == nosize ? QString() : sizetext(r.size);
    case 3:
      return shown(r.path);
    case 4:
      return intacttext(r.reused);
  }
  return {};
}

Qt::ItemFlags model::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(index);
  if (index.isValid() && localpath) f |= Qt::ItemIsDragEnabled;
  return f;
}

QStringList model::mimeTypes() const {
  return {QStringLiteral("text/uri-list")};
}

QMimeData* model::mimeData(const QModelIndexList& indexes) const {
  if (!localpath) return nullptr;
  // One index per cell comes: each row once, in the list's order.
  std::vector<int> rows;
  for (const QModelIndex& i : indexes)
    if (i.isValid() && i.row() < rowCount()) rows.push_back(i.row());
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  QList<QUrl> urls;
  for (int row : rows) {
    const uint32_t n = rownumber(row);
    if (n >= s_.count()) continue;
    if (std::optional<QString> p = localpath(s_.at(n).path.toString()))
      urls << QUrl::fromLocalFile(*p);
  }
  if (urls.isEmpty()) return nullptr;  // nothing here has a file to drop
  auto* data = new QMimeData;
  data->setUrls(urls);
  return data;
}

QVariant model::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  return headers_.value(section);
}

}  // namespace results
