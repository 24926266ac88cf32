#include "desk/mainwindow.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QShortcut>
#include <QStatusBar>
#include <QTableView>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "client/records.h"
#include "desk/cells.h"
#include "desk/devices.h"
#include "desk/dialogs.h"
#include "desk/lang.h"
#include "desk/local.h"
#include "desk/properties.h"
#include "desk/recovery.h"
#include "desk/shell.h"
#include "desk/taskbar.h"
#include "platform/registry.h"
#include "rpc/errors.h"

namespace desk {

namespace {

// Where the client keeps its settings, in the user's settings file: the pattern kind, the
// window's place and size ("x,y,width,height,maximized"), the column widths (one a column, in
// the model's order) and the sort ("column,direction"; -1 for none).
const char settingskey[] = "SOFTWARE\\Nuvrel\\nvdesk";
const char enginevalue[] = "engine";
const char windowvalue[] = "window";
const char columnsvalue[] = "columns";
const char sortvalue[] = "sort";
constexpr int columns = 5;

// The numbers of a setting written as "a,b,c"; empty when it is missing or is not n numbers.
std::vector<int> numbers(const char* name, size_t n) {
  std::optional<std::string> v =
      registry::getstring(registry::hive::currentuser, settingskey, name);
  if (!v) return {};
  const QStringList parts = QString::fromStdString(*v).split(',');
  if (size_t(parts.size()) != n) return {};
  std::vector<int> out;
  for (const QString& p : parts) {
    bool ok = false;
    const int x = p.trimmed().toInt(&ok);
    if (!ok) return {};
    out.push_back(x);
  }
  return out;
}

// Ctrl+C on the list copies the selected rows' paths; the view by itself would copy one cell.
class keywatch : public QObject {
 public:
  keywatch(QObject* parent, std::function<void()> oncopy)
      : QObject(parent), oncopy_(std::move(oncopy)) {}
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->matches(QKeySequence::Copy)) {
      oncopy_();
      return true;
    }
    return false;
  }

 private:
  std::function<void()> oncopy_;
};

// Rows are shown, and progress drawn, this often while a search runs.
constexpr int tickms = 50;
// A search as you type starts once no key has come for this long.
constexpr int typepausems = 100;
// Until its first rows are shown, a search as you type looks for them this often.
constexpr int firsttickms = 5;
// The Name column fits the names of this many rows from the top, and those on screen.
constexpr uint32_t fitrows = 2000;

// Key to command: the program's accelerator table.
const std::pair<int, QKeySequence> accelerators[] = {
    {cmdhelp, QKeySequence(Qt::Key_F1)},
    {cmdclear, QKeySequence(Qt::Key_F2)},
    {cmddeleted, QKeySequence(Qt::CTRL | Qt::Key_R)},
    {cmdwildcard, QKeySequence(Qt::CTRL | Qt::Key_1)},
    {cmdregex, QKeySequence(Qt::CTRL | Qt::Key_2)},
    {cmdliteral, QKeySequence(Qt::CTRL | Qt::Key_3)},
};

const int menucommands[] = {cmdexit,  cmddeleted,     cmdhelp,      cmdabout,
                            cmdregex, cmdwildcard,    cmdliteral,   cmddrives,
                            cmdclear, cmdinformation, cmdwholeonly, cmdexport};

template <class T>
T* control(QObject* root, const char* name) {
  T* c = root->findChild<T*>(name);
  if (!c)
    fprintf(stderr, "nvdesk: the language module %s has no control %s\n",
            lang::module().toUtf8().constData(), name);
  return c;
}

// The text of a menu item for the status bar: its mnemonic removed (the first '&', or a whole
// "(&W)" as languages without Latin letters write it), cut at a TAB.
QString plaintext(QString text) {
  int amp = text.indexOf('&');
  if (amp > 0 && amp + 2 < text.size() && text[amp - 1] == '(' && text[amp + 2] == ')')
    text.remove(amp - 1, 4);
  else if (amp >= 0)
    text.remove(amp, 1);
  int tab = text.indexOf('\t');
  if (tab >= 0) text.truncate(tab);
  return text;
}

// Resizes keep the form's width and give the rest to the results.
class resizewatch : public QObject {
 public:
  resizewatch(QObject* parent, std::function<void()> onresize, std::function<void()> onclose)
      : QObject(parent), onresize_(std::move(onresize)), onclose_(std::move(onclose)) {}
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Resize || e->type() == QEvent::Show) onresize_();
    if (e->type() == QEvent::Close) onclose_();
    return false;
  }

 private:
  std::function<void()> onresize_, onclose_;
};

}  // namespace

mainwindow::mainwindow(std::string endpoint, QObject* parent)
    : QObject(parent), client_(std::move(endpoint)) {
  choosefolder = [](QWidget* p, const QString& caption) {
    return QFileDialog::getExistingDirectory(p, caption, QDir::homePath(),
                                             QFileDialog::ShowDirsOnly);
  };
  choosefile = [](QWidget* p, const QString& caption, bool& json) {
    const QString csv = lang::text(159), lines = lang::text(160);
    QString chosen;
    const QString file =
        QFileDialog::getSaveFileName(p, caption, QDir::homePath(), csv + ";;" + lines, &chosen);
    json = chosen == lines;
    return file;
  };
}

mainwindow::~mainwindow() {
  // A search still running is stopped: its thread touches this object's store.
  if (searcher_.joinable()) {
    if (state_.load() != glue::idle) client_.cancel();
    searcher_.join();
  }
  if (taskbaron_) taskbar::off();
}

bool mainwindow::start() {
  std::unique_ptr<QWidget> w = lang::build(101);
  auto* main = qobject_cast<QMainWindow*>(w.get());
  if (!main) {
    fprintf(stderr, "nvdesk: the language module %s has no main window\n",
            lang::module().toUtf8().constData());
    return false;
  }
  window_.reset(static_cast<QMainWindow*>(w.release()));
  QMainWindow* m = window_.get();
  m->setWindowIcon(QIcon(":/nvdesk/nvdesk.png"));
  frame_ = control<QGroupBox>(m, "c117");
  name_ = control<QLineEdit>(m, "c1004");
  content_ = control<QLineEdit>(m, "c1005");
  path_ = control<QComboBox>(m, "c1010");
  search_ = control<QPushButton>(m, "c1006");
  recover_ = control<QPushButton>(m, "c1013");
  list_ = control<QTableView>(m, "c1007");
  bar_ = control<QProgressBar>(m, "c1008");
  if (!frame_ || !name_ || !content_ || !path_ || !search_ || !recover_ || !list_ || !bar_)
    return false;
  for (int id : menucommands) {
    const QByteArray name = "a" + QByteArray::number(id);
    QAction* a = control<QAction>(m, name.constData());
    if (!a) return false;
    actions_[id] = a;
    connect(a, &QAction::triggered, this, [this, id] { run(id); });
  }
  for (const auto& [id, key] : accelerators) {
    actions_[id]->setShortcut(key);
    actions_[id]->setShortcutContext(Qt::ApplicationShortcut);
  }
  auto* kinds = new QActionGroup(this);
  for (int id : {cmdwildcard, cmdregex, cmdliteral}) {
    actions_[id]->setCheckable(true);
    kinds->addAction(actions_[id]);
  }
  actions_[cmddeleted]->setCheckable(true);
  actions_[cmdwholeonly]->setCheckable(true);
  actions_[cmdwholeonly]->setEnabled(false);  // deleted mode only

  // Status bar: the first part ends 200 pixels before the right edge.
  status_[0] = new QLabel(lang::text(107));
  status_[1] = new QLabel;
  status_[1]->setFixedWidth(200);
  m->statusBar()->addWidget(status_[0], 1);
  m->statusBar()->addPermanentWidget(status_[1]);

  // Tooltips.
  name_->setToolTip(lang::text(131));
  content_->setToolTip(lang::text(132));
  recover_->setToolTip(lang::text(133));
  search_->setToolTip(lang::text(134));
  connect(path_, &QComboBox::currentTextChanged, path_, &QWidget::setToolTip);

  // Results list.
  model_ = std::make_unique<results::model>(store_, this);
  model_->setheaders(
      {lang::text(108), lang::text(110), lang::text(116), lang::text(109), lang::text(153)});
  model_->setstates({lang::text(154), lang::text(155), lang::text(156), lang::text(157)},
                    cells::stateicons());
  model_->fileicon = cells::fileicon;
  list_->setModel(model_.get());
  // Cut texts end in an ellipsis (a path in its middle) and show whole as a tooltip.
  list_->setItemDelegate(new cells::delegate(Qt::ElideRight, list_));
  list_->setItemDelegateForColumn(3, new cells::delegate(Qt::ElideMiddle, list_));
  list_->setIconSize(QSize(16, 16));
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setSortingEnabled(false);
  list_->setWordWrap(false);
  list_->setShowGrid(false);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  list_->verticalHeader()->hide();
  // Rows of one height: the view then never measures a row's contents.
  list_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  list_->verticalHeader()->setDefaultSectionSize(list_->fontMetrics().height() + 6);
  QHeaderView* header = list_->horizontalHeader();
  header->setSectionsMovable(true);
  header->setSectionsClickable(true);
  header->setSortIndicatorShown(false);
  header->setStretchLastSection(true);
  const int widths[] = {100, 100, 77, 190, 60};
  for (int c = 0; c < 5; ++c) header->resizeSection(c, widths[c]);
  // The share of reused clusters belongs to deleted files: shown in deleted mode only, where
  // it comes after the size (the path, stretched, stays last).
  header->moveSection(4, 3);
  list_->setColumnHidden(4, true);
  // A time in the user's format may not fit the column's width: widen it to a wide one
  // (31 December 2024, 23:59) so that no time is cut short.
  const int timewidth =
      list_->fontMetrics().horizontalAdvance(results::timetext(133801631400000000LL)) + 16;
  header->resizeSection(1, std::max(widths[1], timewidth));
  connect(header, &QHeaderView::sectionClicked, this, &mainwindow::sortcolumn);
  namelimit_ = list_->fontMetrics().averageCharWidth() * 48;
  connect(header, &QHeaderView::sectionResized, this, [this](int c, int, int size) {
    if (c == 4 && size > 0) reusedwidth_ = size;
    // A Name column the user drags is the widest it fits to from then on.
    if (c == 0 && !fitting_ && size > 0) namelimit_ = size;
  });
  // Rows of a drive with a local path drag out as their files.
  model_->localpath = [](const QString& p) { return local::path(p); };
  list_->setDragEnabled(true);
  list_->setDragDropMode(QAbstractItemView::DragOnly);
  list_->setDefaultDropAction(Qt::CopyAction);
  list_->installEventFilter(new keywatch(this, [this] { copypaths(); }));
  connect(list_, &QAbstractItemView::doubleClicked, this, [this] {
    if (!deleted_) filecommand(cmdopen);
  });
  // Rows picked by mouse or keyboard (Ctrl+A, Shift+arrows) alike can be recovered.
  connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    if (deleted_ && state_.load() == glue::idle)
      recover_->setEnabled(list_->selectionModel()->hasSelection());
  });
  connect(list_, &QWidget::customContextMenuRequested, this, &mainwindow::contextmenu);
  // Alt+Enter on the list, and the context menu's last item, show a result's properties.
  properties_ = properties::action(list_);
  list_->addAction(properties_);
  connect(properties_, &QAction::triggered, this, &mainwindow::showproperties);

  connect(search_, &QPushButton::clicked, this, &mainwindow::startsearch);
  // Enter in any field of the form searches, as the form's default button would.
  search_->setDefault(true);
  const auto enter = [this] {
    if ((state_.load() == glue::idle || kind_ == typedsearch) && search_->isEnabled())
      startsearch();
  };
  connect(name_, &QLineEdit::returnPressed, this, enter);
  // Keys in the name field search the drive's index once typing pauses.
  typetimer_ = new QTimer(this);
  typetimer_->setSingleShot(true);
  typetimer_->setInterval(typepausems);
  connect(typetimer_, &QTimer::timeout, this, &mainwindow::typesearch);
  connect(name_, &QLineEdit::textEdited, typetimer_, qOverload<>(&QTimer::start));
  connect(content_, &QLineEdit::returnPressed, this, enter);
  if (QLineEdit* typed = path_->lineEdit()) {
    path_->setInsertPolicy(QComboBox::NoInsert);
    connect(typed, &QLineEdit::returnPressed, this, enter);
  }
  // Esc stops a running search, as Stop does; Ctrl+F goes to the name, as its mnemonic does.
  auto* stop = new QShortcut(QKeySequence(Qt::Key_Escape), m);
  connect(stop, &QShortcut::activated, this, [this] {
    if (state_.load() != glue::searching) return;
    if (kind_ == typedsearch) {
      typetimer_->stop();
      droptyped(nosearch);
    } else {
      startsearch();
    }
  });
  auto* find = new QShortcut(QKeySequence::Find, m);
  connect(find, &QShortcut::activated, this, [this] {
    name_->setFocus(Qt::ShortcutFocusReason);
    name_->selectAll();
  });
  connect(recover_, &QPushButton::clicked, this, &mainwindow::recover);
  connect(path_, &QComboBox::activated, this, &mainwindow::browse);
  search_->setText(lang::text(106));
  recover_->hide();
  bar_->setRange(0, 1);
  bar_->setValue(0);
  bar_->setTextVisible(false);

  auto* watch = new resizewatch(
      this, [this] { layout(); }, [] { QCoreApplication::quit(); });
  m->installEventFilter(watch);
  m->centralWidget()->installEventFilter(watch);

  timer_ = new QTimer(this);
  timer_->setInterval(tickms);
  connect(timer_, &QTimer::timeout, this, &mainwindow::tick);

  devices_ = new devicewatch(this);
  connect(devices_, &devicewatch::changed, this, &mainwindow::devicechanged);

  // Connected: the drives, the pattern kind, the first status text.
  filldrives();
  if (path_->count() > 0) path_->setCurrentIndex(0);
  readengine();
  readlayout();
  status(0, lang::text(113));
  layout();
  name_->setFocus();
  return true;
}

void mainwindow::layout() {
  if (!window_ || !window_->centralWidget()) return;
  const int w = window_->centralWidget()->width();
  // Heights count the status bar as part of the client area, as the form's layout was drawn.
  const int h = window_->centralWidget()->height() + window_->statusBar()->height();
  list_->setGeometry(270, 16, std::max(0, w - 280), std::max(0, h - 55));
  bar_->setGeometry(0, h - 34, w, 12);
  frame_->setGeometry(9, 10, 255, std::max(0, h - 48));
  search_->setGeometry(18, h - 84, 237, 36);
  recover_->setGeometry(18, h - 122, 237, 36);
  search_->raise();
  recover_->raise();
}

void mainwindow::status(int part, const QString& text) {
  status_[part]->setText(text);
}

void mainwindow::run(int id) {
  switch (id) {
    case cmdexit:
      QCoreApplication::quit();
      break;
    case cmddeleted:
      toggledeleted();
      break;
    case cmdhelp:
      help();
      break;
    case cmdabout:
      dialogs::about(window_.get());
      break;
    case cmdinformation:
      dialogs::information(window_.get());
      break;
    case cmdregex:
    case cmdwildcard:
    case cmdliteral:
      setengine(id);
      break;
    case cmddrives:
      dialogs::drives(window_.get(), client_);
      break;
    case cmdclear:
      name_->clear();
      content_->clear();
      typetimer_->stop();
      if (state_.load() == glue::idle)
        clearresults();
      else if (state_.load() == glue::searching && kind_ == typedsearch)
        droptyped(nosearch);  // no answer stands for an empty form
      name_->setFocus();
      break;
    case cmdwholeonly:
      setwholeonly(!model_->wholeonly());
      break;
    case cmdexport:
      exportasked();
      break;
    case cmdopen:
    case cmdshowinfolder:
    case cmdterminal:
      filecommand(id);
      break;
    default:
      break;
  }
}

int mainwindow::filldrives() {
  const int remembered = path_->currentIndex();
  client_.syncdrives();
  indexstates_.clear();  // learnt again as they are needed
  std::optional<std::u16string> letters;
  int32_t result = -1;
  const uint32_t code = client_.drives(
      deleted_ ? searchservice::drivesntfsadmin : searchservice::drivesall, letters, result);
  if (code == 0 && result == searchservice::resultdenied)
    dialogs::error(window_.get(), lang::text(117));
  int added = 0;
  if (code != 0) {
    search_->setEnabled(false);
    dialogs::error(window_.get(), glue::callerror(code));
    path_->clear();
  } else {
    path_->clear();
    for (char16_t c : letters.value_or(std::u16string())) {
      const QString root = QString(QChar(c)) + ":\\";
      // A drive read from an image or a device has no free space to ask for: it is offered
      // all the same, without the figure.
      if (std::optional<double> free = local::freepercent(QChar(c)))
        path_->addItem(lang::text(126).arg(root).arg(*free, 0, 'f', 1));
      else
        path_->addItem(root);
      ++added;
    }
    if (result != searchservice::resultdenied) path_->addItem(lang::text(124));
  }
  if (added > 0) {
    if (remembered >= 0 && remembered < path_->count()) path_->setCurrentIndex(remembered);
    search_->setEnabled(state_.load() == glue::idle || state_.load() == glue::searching);
    return added;
  }
  search_->setEnabled(false);
  path_->clear();
  path_->addItem(lang::text(120));
  path_->setCurrentIndex(0);
  return 0;
}

void mainwindow::browse(int index) {
  if (path_->itemText(index) != lang::text(124)) return;
  const QString folder = choosefolder ? choosefolder(window_.get(), lang::text(124)) : QString();
  if (folder.isEmpty()) return;
  // The service names folders by drive: a local folder is offered as the drive path it lies
  // under (through the drive's mount), or as it is, for the service to judge.
  const QString entry = local::volumepath(folder).value_or(folder);
  for (int i = 0; i < path_->count(); ++i) {
    if (local::samefolder(path_->itemText(i), entry)) {
      path_->setCurrentIndex(i);
      return;
    }
  }
  path_->addItem(entry);
  path_->setCurrentIndex(path_->count() - 1);
}

void mainwindow::clearresults() {
  // The sort stays: it orders the next search's rows too.
  list_->clearSelection();
  store_.clear();
  model_->reset();
}

void mainwindow::startsearch() {
  typetimer_->stop();
  switch (state_.load()) {
    case glue::idle:
      break;
    case glue::searching:
      if (kind_ == typedsearch) {
        // Enter while the index answers: the full search follows once that call has ended.
        droptyped(fullsearch);
        return;
      }
      recover_->setEnabled(false);
      actions_[cmdclear]->setEnabled(false);
      search_->setText(lang::text(104));
      search_->setEnabled(false);
      state_.exchange(glue::cancelling);
      client_.cancel();
      return;
    default:
      if (kind_ == typedsearch) pending_ = fullsearch;
      return;
  }
  begin(fullsearch);
}

QString mainwindow::indexstate(QChar drive) const {
  auto it = indexstates_.find(drive.toUpper());
  return it == indexstates_.end() ? QString() : it->second;
}

QString mainwindow::learnindex(QChar drive) {
  drive = drive.toUpper();
  const std::u16string name{char16_t(drive.unicode()), u':'};
  std::optional<std::u16string> text;
  int32_t result = -1;
  QString state;
  // The service says "index=..." of an NTFS drive when it keeps indexes; nothing otherwise.
  if (client_.describedrive(name, text, result) == 0 && result == searchservice::resultdone &&
      text) {
    const QStringList lines = QString::fromUtf16(text->data(), qsizetype(text->size())).split('\n');
    for (const QString& line : lines)
      if (line.startsWith(QLatin1String("index="))) state = line.mid(6);
  }
  indexstates_[drive] = state;
  return state;
}

bool mainwindow::typeable() {
  // The index holds names of files in use: no content, no deleted files.
  if (deleted_ || !content_->text().isEmpty()) return false;
  const QString path = path_->currentText();
  if (path.size() < 2 || path[1] != u':' || !path[0].isLetter()) return false;
  QString state = indexstate(path[0]);
  // One being built answers from the MFT, at the MFT's pace: asked again until it is ready.
  if (!indexstates_.count(path[0].toUpper()) || state == QLatin1String("being built"))
    state = learnindex(path[0]);
  // A stale index would answer with names the volume may no longer have.
  return state.startsWith(QLatin1String("current")) ||
         state.startsWith(QLatin1String("as of its build"));
}

void mainwindow::droptyped(int next) {
  pending_ = next;
  state_.exchange(glue::cancelling);
  hold_ = true;
  list_->clearSelection();
  model_->reset();
  client_.cancel();
}

void mainwindow::typesearch() {
  if (!typeable()) return;
  const bool empty = name_->text().isEmpty();
  switch (state_.load()) {
    case glue::idle:
      if (!empty)
        begin(typedsearch);
      else if (kind_ == typedsearch)
        clearresults();  // the field emptied: no answer stands for it
      return;
    case glue::searching:
      if (kind_ != typedsearch) return;  // a full search holds the form
      droptyped(empty ? nosearch : typedsearch);
      return;
    default:
      if (kind_ == typedsearch && pending_ != fullsearch) pending_ = empty ? nosearch : typedsearch;
      return;
  }
}

void mainwindow::begin(int kind) {
  if (searcher_.joinable()) searcher_.join();  // the last search's thread has ended its call
  clearresults();
  hold_ = false;
  kind_ = kind;
  pending_ = nosearch;
  widest_ = 0;
  measured_ = 0;
  const bool full = kind == fullsearch;
  const std::u16string name = name_->text().left(260).toStdU16String();
  const std::u16string content = full ? content_->text().left(260).toStdU16String() : u"";
  QString path = path_->currentText().left(260);
  // A drive entry ("C:\ <TAB>...") stands for its root; a path typed by hand is sent whole.
  if (path.contains('\t')) path.truncate(path.indexOf(' '));
  // Folders come without a size, so that their cell stays blank rather than read "0 KB". A
  // search as you type asks the index for every row, as nvfind --index does.
  int32_t flags = glue::kindof(engine_, name) | searchservice::flagnofoldersize;
  if (full)
    flags |= deleted_ ? searchservice::flagdeleted | searchservice::flagreuse : 0;
  else
    flags |= searchservice::flagindex | searchservice::flagallrows;
  if (full) {
    recover_->setEnabled(false);
    actions_[cmdclear]->setEnabled(false);
    search_->setText(lang::text(103));
    name_->setEnabled(false);
    content_->setEnabled(false);
    path_->setEnabled(false);
    status(0, lang::text(105));
  }
  progress_.reset();
  bar_->setRange(0, 1);
  bar_->setValue(0);
  state_.exchange(glue::searching);
  // An answer as you type shows its first rows at once; then rows come a tick at a time.
  timer_->start(full ? tickms : firsttickms);
  const uint64_t generation = ++generation_;
  searcher_ = std::thread([this, generation, path = path.toStdU16String(), name, content, flags] {
    QElapsedTimer clock;
    clock.start();
    glue::searchroutines routines(store_, progress_, state_);
    int32_t result = -1;
    const uint32_t code = client_.search(path, name, content, flags, routines, result);
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    QMetaObject::invokeMethod(
        this,
        [this, generation, seconds, code, result] { endsearch(generation, seconds, code, result); },
        Qt::QueuedConnection);
  });
  if (!full) emit typedstarted();
}

void mainwindow::endsearch(uint64_t generation, double seconds, uint32_t code, int32_t result) {
  if (generation != generation_) return;
  state_.exchange(glue::idle);
  timer_->stop();
  if (hold_) {
    // A search as you type cancelled for the next one (or by Esc): what it found is not shown.
    const int next = pending_;
    pending_ = nosearch;
    hold_ = false;
    clearresults();
    if (next == fullsearch)
      begin(fullsearch);
    else if (next == typedsearch && typeable())
      begin(typedsearch);
    else
      status(0, lang::text(113));
    return;
  }
  tick();
  bar_->setValue(bar_->maximum());
  // The kept sort orders every search's rows once they are all in.
  if (sortcolumn_ >= 0) model_->sortby(sortcolumn_, sortdirection_);
  fitname();
  if (kind_ == typedsearch) {
    // Which source answered: the index, and how fresh the service says it is.
    const QString chosen = path_->currentText();
    const QChar drive = chosen.isEmpty() ? QChar() : chosen[0].toUpper();
    const QString source = indexstate(drive).startsWith(QLatin1String("as of its build"))
                               ? lang::text(151)
                               : lang::text(150);
    QString line = lang::text(111).arg(seconds, 0, 'f', 3).arg(store_.count()) + "  " + source;
    // Mid-typing a pattern may not be valid yet: said in the status bar, not in a box.
    if (code != 0 && code != rpc::errcallcancelled)
      line = glue::callerror(code);
    else if (code == 0 && result == searchservice::resultdenied)
      line = lang::text(117);
    else if (code == 0 && result != searchservice::resultdone)
      line += "  " + glue::resulttext(result);
    status(0, line);
    emit typedended();
    return;
  }
  if (taskbaron_) {
    taskbar::off();
    taskbaron_ = false;
  }
  status(0, lang::text(111).arg(seconds, 0, 'f', 3).arg(store_.count()) + "  " + lang::text(152));
  // An index built since the drive was last asked answers the next keys.
  if (const QString chosen = path_->currentText(); !chosen.isEmpty())
    indexstates_.erase(chosen[0].toUpper());
  name_->setEnabled(true);
  content_->setEnabled(true);
  path_->setEnabled(true);
  actions_[cmdclear]->setEnabled(true);
  search_->setEnabled(true);
  search_->setText(lang::text(106));
  // A search the service could not run says why: a pattern that does not compile, a drive it
  // does not have. A search that read only part of the volume keeps its rows and says so.
  if (code != 0 && code != rpc::errcallcancelled)
    dialogs::error(window_.get(), glue::callerror(code));
  else if (code == 0 && result == searchservice::resultdenied)
    dialogs::error(window_.get(), lang::text(117));
  else if (code == 0 && result == searchservice::resultunreadable && store_.count() > 0)
    status(0, status_[0]->text() + "  " + lang::text(129).arg(path_->currentText().left(2)));
  else if (code == 0 && result == searchservice::resultunmatched && store_.count() > 0)
    status(0, status_[0]->text() + "  " + lang::text(145));
  else if (code == 0 && result == searchservice::resultoverbudget)
    status(0, status_[0]->text() + "  " + lang::text(149));
  else if (code == 0 && result != searchservice::resultdone)
    dialogs::error(window_.get(), glue::resulttext(result));
  emit searchended();
}

void mainwindow::tick() {
  if (hold_) return;
  model_->sync();
  if (timer_->interval() != tickms && model_->rowCount() > 0) timer_->setInterval(tickms);
  fitname();
  const int32_t total = progress_.total.load();
  if (total > 0) {
    if (bar_->maximum() != total) bar_->setRange(0, total);
    bar_->setValue(int(std::min<int64_t>(progress_.done.load(), total)));
    if (!progress_.ended) {
      taskbar::progress(double(std::min<int64_t>(progress_.done.load(), total)) / total);
      taskbaron_ = true;
    }
  }
}

void mainwindow::setengine(int id) {
  actions_[id]->setChecked(true);
  status(1, plaintext(actions_[id]->text()));
  engine_ = id == cmdregex      ? searchservice::flagregex
            : id == cmdwildcard ? searchservice::flagwildcard
                                : 0;
}

void mainwindow::readengine() {
  const registry::dwordread v =
      registry::getdword(registry::hive::currentuser, settingskey, enginevalue);
  if (!v.exists || !v.isdword) {
    setengine(cmdwildcard);
    return;
  }
  if (v.number == 0)
    setengine(cmdliteral);
  else if (v.number == searchservice::flagregex)
    setengine(cmdregex);
  else if (v.number == searchservice::flagwildcard)
    setengine(cmdwildcard);
  // Any other number leaves the literal kind, with no item ticked.
}

void mainwindow::readlayout() {
  QMainWindow* m = window_.get();
  if (std::vector<int> g = numbers(windowvalue, 5); !g.empty()) {
    // A place no screen shows any more (a monitor unplugged) is left to the desktop; sizes are
    // bounded, whatever the file says.
    const QRect wanted(g[0], g[1], std::clamp(g[2], 200, 16384), std::clamp(g[3], 150, 16384));
    m->resize(wanted.size());
    for (QScreen* screen : QGuiApplication::screens())
      if (screen->availableGeometry().intersects(wanted)) {
        m->move(wanted.topLeft());
        break;
      }
    if (g[4]) m->setWindowState(m->windowState() | Qt::WindowMaximized);
  }
  QHeaderView* header = list_->horizontalHeader();
  if (std::vector<int> w = numbers(columnsvalue, columns); !w.empty()) {
    for (int c = 0; c < columns; ++c) header->resizeSection(c, std::clamp(w[size_t(c)], 20, 4000));
    reusedwidth_ = std::clamp(w[4], 20, 4000);
    namelimit_ = std::clamp(w[0], 20, 4000);
  }
  if (std::vector<int> sort = numbers(sortvalue, 2);
      !sort.empty() && sort[0] >= 0 && sort[0] < columns && (sort[1] == 1 || sort[1] == -1)) {
    sortcolumn_ = sort[0];
    sortdirection_ = sort[1];
    header->setSortIndicatorShown(true);
    header->setSortIndicator(sortcolumn_,
                             sortdirection_ == 1 ? Qt::AscendingOrder : Qt::DescendingOrder);
  }
}

void mainwindow::save() {
  const std::string file = registry::path(registry::hive::currentuser);
  QDir().mkpath(QFileInfo(QString::fromStdString(file)).absolutePath());
  const auto keep = [&](const char* name, registry::value v) {
    if (int e = registry::set(registry::hive::currentuser, settingskey, name, std::move(v)))
      fprintf(stderr, "nvdesk: cannot keep the %s setting in %s: %s\n", name, file.c_str(),
              strerror(e));
  };
  registry::value v;
  v.type = registry::regdword;
  v.number = uint32_t(engine_);
  keep(enginevalue, v);
  const auto text = [](const QString& t) {
    registry::value s;
    s.type = registry::regsz;
    s.text = t.toStdString();
    return s;
  };
  if (!window_) return;
  // The place (of the frame, as move takes it) and size of the window when not maximized.
  const QRect g = window_->isMaximized() && window_->normalGeometry().isValid()
                      ? window_->normalGeometry()
                      : QRect(window_->pos(), window_->size());
  keep(windowvalue, text(QString("%1,%2,%3,%4,%5")
                             .arg(g.x())
                             .arg(g.y())
                             .arg(g.width())
                             .arg(g.height())
                             .arg(window_->isMaximized() ? 1 : 0)));
  QHeaderView* header = list_->horizontalHeader();
  QStringList widths;
  for (int c = 0; c < columns; ++c) {
    // A hidden column (Reused outside deleted mode) keeps the width it had when shown.
    // The Name column keeps the limit it fits up to, not the width its last rows needed.
    const int w = c == 0                                 ? namelimit_
                  : header->isSectionHidden(c) && c == 4 ? reusedwidth_
                                                         : header->sectionSize(c);
    widths << QString::number(w);
  }
  keep(columnsvalue, text(widths.join(',')));
  keep(sortvalue,
       text(QString("%1,%2").arg(sortcolumn_).arg(sortcolumn_ < 0 ? 0 : sortdirection_)));
}

void mainwindow::endtyped() {
  if (kind_ != typedsearch || state_.load() == glue::idle) return;
  typetimer_->stop();
  if (state_.load() == glue::searching) droptyped(nosearch);
  pending_ = nosearch;
  // The cancelled call returns at once; its queued end is then an old search's.
  if (searcher_.joinable()) searcher_.join();
  ++generation_;
  state_.exchange(glue::idle);
  hold_ = false;
  timer_->stop();
  clearresults();
}

void mainwindow::toggledeleted() {
  // A search as you type gives way; a full search keeps the mode until it ends.
  endtyped();
  if (state_.load() != glue::idle) {
    actions_[cmddeleted]->setChecked(deleted_);
    return;
  }
  clearresults();
  deleted_ = !deleted_;
  actions_[cmddeleted]->setChecked(deleted_);
  recover_->setVisible(deleted_);
  recover_->setEnabled(false);
  list_->setColumnHidden(4, !deleted_);
  if (deleted_) {
    // The state's mark and "100%" are read whole, whatever width an older layout kept.
    QHeaderView* header = list_->horizontalHeader();
    const int least = list_->iconSize().width() + cellmargins() +
                      list_->fontMetrics().horizontalAdvance(QStringLiteral("100%"));
    if (header->sectionSize(4) < least) header->resizeSection(4, least);
  }
  actions_[cmdwholeonly]->setEnabled(deleted_);
  if (!deleted_) {
    actions_[cmdwholeonly]->setChecked(false);
    model_->setwholeonly(false);
  }
  search_->setText(lang::text(106));
  // A deleted file has no file on this machine to drag.
  list_->setDragEnabled(!deleted_);
  filldrives();
}

void mainwindow::sortcolumn(int column) {
  // First click and after the up arrow: the down arrow (names A to Z, times and sizes greatest
  // first); after the down arrow: the up arrow, reversed. Qt draws the down arrow for its
  // ascending order.
  const int direction = (sortcolumn_ == column && sortdirection_ == 1) ? -1 : 1;
  sortcolumn_ = column;
  sortdirection_ = direction;
  QHeaderView* header = list_->horizontalHeader();
  header->setSortIndicatorShown(true);
  header->setSortIndicator(column, direction == 1 ? Qt::AscendingOrder : Qt::DescendingOrder);
  model_->sortby(column, direction);
  measured_ = 0;  // other names are on top now
  fitname();
}

int mainwindow::cellmargins() const {
  // The style's margin on either side of the icon and of the text, and the gap between them.
  return 4 * (list_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1) + 4;
}

void mainwindow::fitname() {
  const int rows = model_->rowCount();
  const QFontMetrics fm = list_->fontMetrics();
  const auto measure = [&](int v) {
    const QString t = model_->index(v, 0).data().toString();
    widest_ = std::max(widest_, fm.horizontalAdvance(t));
  };
  const uint32_t top = std::min<uint32_t>(uint32_t(rows), fitrows);
  for (uint32_t v = measured_; v < top; ++v) measure(int(v));
  measured_ = std::max(measured_, top);
  const int first = list_->rowAt(0);
  if (first >= 0) {
    int last = list_->rowAt(list_->viewport()->height() - 1);
    if (last < 0) last = rows - 1;
    for (int v = std::max(first, int(top)); v <= last; ++v) measure(v);
  }
  if (widest_ == 0) return;  // nothing to fit yet: the column stays as it is
  // The icon, the style's margins on either side of icon and text, and room for the header.
  const int margins = list_->iconSize().width() + cellmargins();
  const int least =
      fm.horizontalAdvance(model_->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString()) + 24;
  const int want =
      std::clamp(widest_ + margins, std::min(least, namelimit_), std::max(namelimit_, 20));
  QHeaderView* header = list_->horizontalHeader();
  if (header->sectionSize(0) == want) return;
  fitting_ = true;
  header->resizeSection(0, want);
  fitting_ = false;
}

void mainwindow::setwholeonly(bool on) {
  actions_[cmdwholeonly]->setChecked(on && deleted_);
  list_->clearSelection();
  model_->setwholeonly(on && deleted_);
  if (deleted_ && state_.load() == glue::idle) recover_->setEnabled(false);
}

QString mainwindow::exportlist(const QString& file, bool json) {
  QSaveFile out(file);
  if (!out.open(QIODevice::WriteOnly)) return out.errorString();
  std::string chunk;
  if (!json) chunk = client::records::csvheader(deleted_);
  const int rows = model_->rowCount();
  for (int v = 0; v < rows; ++v) {
    const results::store::row r = store_.at(model_->rownumber(v));
    // A folder's size is 0, as nvfind gives it.
    const client::records::row line{r.entry,  r.size == results::nosize ? 0 : int64_t(r.size),
                                    r.time,   r.path.toUtf8().toStdString(),
                                    deleted_, r.reused};
    if (json)
      client::records::appendjson(line, chunk);
    else
      client::records::appendcsv(line, chunk);
    if (chunk.size() >= (1u << 20) || v + 1 == rows) {
      if (out.write(chunk.data(), qint64(chunk.size())) != qint64(chunk.size()))
        return out.errorString();
      chunk.clear();
    }
  }
  if (!chunk.empty() && out.write(chunk.data(), qint64(chunk.size())) != qint64(chunk.size()))
    return out.errorString();
  if (!out.commit()) return out.errorString();
  return {};
}

void mainwindow::exportasked() {
  bool json = false;
  const QString file = choosefile ? choosefile(window_.get(), lang::text(158), json) : QString();
  if (file.isEmpty()) return;
  const QString why = exportlist(file, json);
  if (!why.isEmpty())
    dialogs::error(window_.get(), lang::text(161).arg(file, why));
  else
    status(0, lang::text(162).arg(model_->rowCount()).arg(file));
}

void mainwindow::contextmenu(const QPoint& at) {
  const QModelIndex hit = list_->indexAt(at);
  if (!hit.isValid() || !list_->selectionModel()->hasSelection()) return;
  if (deleted_) {  // a deleted file has no file to open: only its properties
    QMenu only;
    only.addAction(properties_);
    only.exec(list_->viewport()->mapToGlobal(at));
    return;
  }
  std::unique_ptr<QWidget> holder = lang::build(127);
  if (!holder) return;
  QMenuBar* bar = holder->findChild<QMenuBar*>();
  QMenu* menu = bar ? bar->findChild<QMenu*>() : nullptr;
  if (!menu) return;
  const bool reachable = local::path(firstselected()).has_value();
  for (int id : {cmdopen, cmdshowinfolder, cmdterminal}) {
    QAction* a = holder->findChild<QAction*>("a" + QString::number(id));
    if (!a) continue;
    a->setEnabled(reachable);
    connect(a, &QAction::triggered, this, [this, id] { filecommand(id); });
  }
  menu->addSeparator();
  menu->addAction(properties_);
  menu->exec(list_->viewport()->mapToGlobal(at));
}

void mainwindow::showproperties() {
  const QModelIndexList rows = list_->selectionModel()->selectedRows();
  if (rows.isEmpty()) return;
  const results::store::row r = store_.at(model_->rownumber(rows.front().row()));
  properties::show(window_.get(), client_, r.path.left(2).toString(), r.entry, r.name.toString());
}

void mainwindow::copypaths() {
  QModelIndexList rows = list_->selectionModel()->selectedRows();
  if (rows.isEmpty()) return;
  std::sort(rows.begin(), rows.end(),
            [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  // As the list shows them: a name with a newline cannot pass for two lines.
  QString out;
  for (const QModelIndex& i : rows)
    out += results::shown(store_.at(model_->rownumber(i.row())).path) + u'\n';
  QGuiApplication::clipboard()->setText(out);
}

QString mainwindow::firstselected() const {
  const QModelIndexList rows = list_->selectionModel()->selectedRows();
  if (rows.isEmpty()) return {};
  return store_.at(model_->rownumber(rows.front().row())).path.toString();
}

void mainwindow::filecommand(int id) {
  if (deleted_) return;
  const QString volumepath = firstselected();
  if (volumepath.isEmpty()) return;
  // A command needs the file where this machine can reach it: through the drive's mount.
  std::optional<QString> p = local::path(volumepath);
  if (!p) return;
  if (id == cmdopen)
    shell::open(*p);
  else if (id == cmdshowinfolder)
    shell::showinfolder(*p);
  else if (id == cmdterminal)
    shell::terminal(local::folder(*p));  // a terminal that cannot start is no error
}

void mainwindow::recover() {
  QModelIndexList rows = list_->selectionModel()->selectedRows();
  if (rows.isEmpty()) return;
  std::sort(rows.begin(), rows.end(),
            [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  const QString folder = choosefolder ? choosefolder(window_.get(), lang::text(121)) : QString();
  if (folder.isEmpty()) return;
  std::vector<recovery::row> todo;
  todo.reserve(size_t(rows.size()));
  for (const QModelIndex& i : rows) {
    const results::store::row r = store_.at(model_->rownumber(i.row()));
    todo.push_back({r.path.toString(), r.entry, r.name.toString(), r.size});
  }
  const recovery::outcome done = recovery::run(client_, window_.get(), folder, todo);
  status(0, lang::text(128).arg(done.files).arg(done.bytes));
}

void mainwindow::help() {
  const QString page = QDir(QCoreApplication::applicationDirPath() + "/../share/nuvrel")
                           .absoluteFilePath("nvdesk.html");
  if (!QFileInfo::exists(page) || !shell::help(page))
    dialogs::error(window_.get(), lang::text(127).arg(page));
}

void mainwindow::devicechanged() {
  // Linux tells of a removal once it has happened; there is no asking to refuse it. A search
  // on a volume that goes away ends with the read errors it meets.
  if (client_.syncdrives() == 0) filldrives();
}

}  // namespace desk
