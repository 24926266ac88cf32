// The main window: the search form, the results, the menu commands, and the search thread.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "desk/glue.h"
#include "desk/results.h"
#include "rpc/searchservice.h"

class QAction;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMainWindow;
class QModelIndex;
class QProgressBar;
class QPushButton;
class QTableView;
class QTimer;
class devicewatch;

namespace desk {

// Command identifiers of the menu, the buttons and the context menu.
enum command : int {
  cmdexit = 40034,
  cmddeleted = 40035,
  cmdhelp = 40036,
  cmdabout = 40037,
  cmdregex = 40046,
  cmdwildcard = 40047,
  cmdliteral = 40048,
  cmddrives = 40049,
  cmdclear = 40051,
  cmdinformation = 40056,
  cmdwholeonly = 40061,
  cmdexport = 40062,
  cmdopen = 128,
  cmdshowinfolder = 129,
  cmdterminal = 130,
};

class mainwindow : public QObject {
  Q_OBJECT
 public:
  // endpoint: the service's socket.
  explicit mainwindow(std::string endpoint, QObject* parent = nullptr);
  ~mainwindow() override;

  // Builds the window from the language module and connects: the drives, the "engine"
  // setting, the status texts. False (with the reason on standard error) when the module's
  // main window template is missing or lacks a control.
  bool start();
  QMainWindow* window() const { return window_.get(); }

  // Runs a command as the menu, a key or a button would.
  void run(int id);
  // The settings to the settings file (done at exit): the pattern kind ("engine"), the window's
  // place and size, the column widths and the sort, which the next start restores.
  void save();

  // The folder picker (the desktop's by default); tests put their own.
  std::function<QString(QWidget* parent, const QString& caption)> choosefolder;
  // The export's file picker: a file name, with json set when the user chose JSON lines ("":
  // nothing chosen). The desktop's by default; tests put their own.
  std::function<QString(QWidget* parent, const QString& caption, bool& json)> choosefile;

  // Writes the rows as the list shows them (its order, its filter) to file, as CSV or JSON
  // lines. The error text when it could not ("" when done).
  QString exportlist(const QString& file, bool json);

  // For tests and the benchmark: what the window shows.
  results::store& store() { return store_; }
  results::model& model() { return *model_; }
  int searchstate() const { return state_.load(); }
  bool deletedmode() const { return deleted_; }
  // Whether the running search (or the last one) is a search as you type, from the index.
  bool typed() const { return kind_ == typedsearch; }
  // What the service said of the drive's index ("" when it said nothing).
  QString indexstate(QChar drive) const;
  int engine() const { return engine_; }
  // The properties dialog of the first selected result (Alt+Enter), modal.
  void showproperties();

 signals:
  // A search has ended and the window has shown its outcome.
  void searchended();
  // A search as you type has made its call.
  void typedstarted();
  // A search as you type has ended and its rows are shown (one cancelled for the next says
  // nothing).
  void typedended();

 private:
  void layout();
  void status(int part, const QString& text);
  int filldrives();
  void browse(int index);
  enum searchkind : int { nosearch = 0, typedsearch = 1, fullsearch = 2 };
  void startsearch();
  // Starts a search of the kind; the state is idle.
  void begin(int kind);
  // Cancels the running search as you type, hides its rows, and starts next once it has ended.
  void droptyped(int next);
  // Ends a search as you type that still runs, waiting for its call to return, and empties the
  // list: for a change that the answer would no longer fit (deleted mode).
  void endtyped();
  // After a key in the name field, once typing pauses.
  void typesearch();
  // Whether the form, as it is, may be answered from the chosen drive's index.
  bool typeable();
  // Asks the service again what the drive's index is.
  QString learnindex(QChar drive);
  void endsearch(uint64_t generation, double seconds, uint32_t code, int32_t result);
  // The Name column's width: its widest name measured so far, up to the limit the user drags.
  void fitname();
  int cellmargins() const;
  void exportasked();
  void setwholeonly(bool on);
  void clearresults();
  void setengine(int id);
  void readengine();
  void readlayout();
  // Ctrl+C on the list: the selected rows' full paths, one a line, to the clipboard.
  void copypaths();
  void toggledeleted();
  void sortcolumn(int column);
  void tick();
  void contextmenu(const QPoint& at);
  // The full path of the first selected row; "" when none is selected.
  QString firstselected() const;
  void filecommand(int id);
  void recover();
  void help();
  void devicechanged();

  std::unique_ptr<QMainWindow> window_;
  QGroupBox* frame_ = nullptr;
  QLineEdit* name_ = nullptr;
  QLineEdit* content_ = nullptr;
  QComboBox* path_ = nullptr;
  QPushButton* search_ = nullptr;
  QPushButton* recover_ = nullptr;
  QTableView* list_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QLabel* status_[2] = {nullptr, nullptr};
  std::map<int, QAction*> actions_;
  QAction* properties_ = nullptr;  // Alt+Enter and the context menu
  QTimer* timer_ = nullptr;
  devicewatch* devices_ = nullptr;

  searchservice::client client_;
  results::store store_;
  std::unique_ptr<results::model> model_;
  glue::progress progress_;
  std::atomic<int> state_{glue::idle};
  std::thread searcher_;
  uint64_t generation_ = 0;  // counts searches: an old search's late end is not the current one's
  int engine_ = 0;           // 0 literal, 2 regular expression, 4 wildcard
  bool deleted_ = false;
  int sortcolumn_ = -1;
  int sortdirection_ = 0;
  bool taskbaron_ = false;
  int reusedwidth_ = 60;  // the Intact column's, kept while it is hidden
  QTimer* typetimer_ = nullptr;
  int kind_ = nosearch;     // of the running search, or the last one
  int pending_ = nosearch;  // a search to start once the cancelled one has ended
  bool hold_ = false;       // a cancelled search's rows are not shown
  std::map<QChar, QString> indexstates_;
  int namelimit_ = 0;  // the Name column's widest; the user's drag sets it
  int widest_ = 0;     // the widest name measured in this search's rows
  uint32_t measured_ = 0;
  bool fitting_ = false;
};

}  // namespace desk
