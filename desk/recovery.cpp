#include "desk/recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <QEventLoop>
#include <QFile>
#include <QProgressDialog>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>

#include "client/recovered.h"
#include "desk/dialogs.h"
#include "desk/glue.h"
#include "desk/lang.h"
#include "desk/results.h"
#include "platform/file.h"
#include "platform/text.h"
#include "rpc/errors.h"

namespace recovery {

namespace {

// The file writer, with the bytes placed so far for the dialog to read on the other thread.
class countingwriter : public client::recovered::filewriter {
 public:
  using client::recovered::filewriter::filewriter;
  bool onrecovered(std::span<const uint8_t> data, int32_t more, uint64_t context) override {
    bool ok = client::recovered::filewriter::onrecovered(data, more, context);
    placed = size();
    return ok;
  }
  bool onrecoveredhole(uint64_t bytes, uint64_t context) override {
    bool ok = client::recovered::filewriter::onrecoveredhole(bytes, context);
    placed = size();
    return ok;
  }
  std::atomic<uint64_t> placed{0};
};

QString reason(int e) {
  return QString::fromLocal8Bit(strerror(e));
}

}  // namespace

outcome run(searchservice::client& client, QWidget* parent, const QString& folder,
            const std::vector<row>& rows) {
  outcome out;
  platform::fd dir(open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    const int e = errno;
    dialogs::error(parent, lang::text(114).arg(folder).arg(e).arg(reason(e)));
    return out;
  }
  // A file over the size limit must fail its write with EFBIG, not end the program.
  signal(SIGXFSZ, SIG_IGN);
  const QString base = folder.endsWith('/') ? folder : folder + "/";
  // Folders have no data to recover: they are named together once at the end, not one box
  // each.
  QStringList skipped;
  for (const row& r : rows) {
    if (out.cancelled) break;
    if (r.size == results::nosize) {
      skipped << r.path;
      continue;
    }
    platform::fd file;
    std::string created;
    // As nvfind writes it: a lone surrogate becomes U+FFFD (Qt's own conversion makes it '?'),
    // and a clash is numbered ("a (1).txt") rather than failed.
    const std::string name = text::toutf8(r.name.toStdU16String());
    if (int e = client::recovered::createunique(dir.get(), name, file, created)) {
      const QString target = base + QString::fromStdString(client::recovered::safename(name));
      dialogs::error(parent, lang::text(114).arg(target).arg(e).arg(reason(e)));
      continue;
    }
    const QString target = base + QString::fromStdString(created);

    countingwriter w(file.get());
    std::atomic<bool> done{false};
    uint32_t code = 0;
    int32_t result = -1;
    searchservice::procedures::recoverreport report;
    const std::u16string path = r.path.toStdU16String();
    std::thread call([&] {
      code = client.recoverfile(path, r.entry, 1, 0, w, result, report);
      done = true;
    });

    QProgressDialog dialog(parent);
    dialog.setWindowTitle(lang::text(123));
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setMinimumDuration(0);
    dialog.setAutoClose(false);
    dialog.setAutoReset(false);
    const uint64_t scale = r.size > uint64_t(INT32_MAX) ? r.size / INT32_MAX + 1 : 1;
    dialog.setRange(0, int(r.size / scale));
    QEventLoop loop;
    QTimer tick;
    auto update = [&] {
      // Cancel (the button, Escape, closing the dialog) ends the call in the service too.
      if (dialog.wasCanceled() && !out.cancelled) {
        out.cancelled = true;
        client.cancel();
      }
      const uint64_t placed = w.placed;
      dialog.setLabelText(lang::text(122).arg(results::shown(r.name)).arg(placed));
      dialog.setValue(int(std::min(placed, r.size) / scale));
      if (done) loop.quit();
    };
    QObject::connect(&tick, &QTimer::timeout, &loop, update);
    tick.start(50);
    update();
    dialog.show();
    if (!done) loop.exec();
    call.join();
    tick.stop();
    dialog.hide();

    // Whatever went wrong, the partial file goes: only whole files are left behind, also when
    // the service could not read every byte of one.
    QString why;
    bool denied = false;
    const QString shownpath = results::shown(r.path);
    if (code == rpc::errcallbackfailed && w.error)
      why = lang::text(115).arg(target, reason(w.error));
    else if (code == rpc::errcallcancelled || (out.cancelled && (code || !w.complete)))
      why = QString();  // the user's own doing: nothing to say
    else if (code)
      why = glue::callerror(code);
    else if (result == searchservice::resultdenied)
      denied = true;
    else if (result == searchservice::resultnotfile)
      skipped << r.path;  // a folder the list gave a size
    else if (result == searchservice::resultincomplete)
      why = lang::text(125).arg(shownpath, lang::text(142)
                                               .arg(report.lost)
                                               .arg(w.size())
                                               .arg(QString::fromStdU16String(report.reason)));
    else if (result != searchservice::resultdone)
      why = lang::text(125).arg(shownpath, glue::resulttext(result));
    else if (!w.complete)
      why = lang::text(125).arg(shownpath, glue::resulttext(searchservice::resultfailed));
    else if (!w.finish() || fsync(file.get()) != 0)
      why = lang::text(115).arg(target, reason(w.error ? w.error : errno));
    else {
      ++out.files;
      out.bytes += w.size();
      continue;
    }
    file.reset();
    unlinkat(dir.get(), created.c_str(), 0);
    if (denied)
      dialogs::error(parent, lang::text(117));
    else if (!why.isEmpty())
      dialogs::error(parent, why);
    if (code && !out.cancelled && code != rpc::errcallbackfailed) break;  // the service is gone
  }
  out.skipped = skipped.size();
  if (!skipped.isEmpty()) dialogs::skipped(parent, skipped);
  return out;
}

}  // namespace recovery
