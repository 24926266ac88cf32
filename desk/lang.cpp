/*
 * Finds a language module for a locale, registers its .rcc file with Qt's resource system and
 * serves texts and widgets from it. One process-wide state record holds the module in use: load
 * fills it and unload empties it. Texts come from the strings read at load time, while build reads
 * its template from the registered resources on each call.
 */
#include "desk/lang.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QResource>
#include <QUiLoader>
#include <QWidget>

namespace lang {
namespace {

// The module's resources live under this prefix.
const QString root = QStringLiteral(":/nvdesklang/");

struct state {
  QString module;
  QString file;  // the registered .rcc
  QHash<int, QString> strings;
};

state& current() {
  static state s;
  return s;
}

bool readstrings(QHash<int, QString>& out) {
  QFile f(root + "strings.json");
  if (!f.open(QIODevice::ReadOnly)) return false;
  QJsonParseError e;
  QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &e);
  if (e.error != QJsonParseError::NoError || !doc.isObject()) return false;
  const QJsonObject o = doc.object();
  for (auto it = o.begin(); it != o.end(); ++it) {
    bool ok = false;
    int id = it.key().toInt(&ok);
    if (ok && it.value().isString()) out.insert(id, it.value().toString());
  }
  // Entries with a non-numeric key or a non-string value were skipped; a file that leaves no entry
  // counts as unreadable.
  return !out.isEmpty();
}

}  // namespace

QStringList folders() {
  return {QDir(QCoreApplication::applicationDirPath() + "/../share/nuvrel").absolutePath()};
}

QStringList candidates(const QLocale& locale) {
  QStringList out;
  const QString name = locale.name().toLower();  // zh_cn
  out << "nvdesklang_" + name;
  const QString language = name.section('_', 0, 0);
  if (language != name) out << "nvdesklang_" + language;
  // For en_US the language step has already added nvdesklang_en, so it is not listed twice.
  if (!out.contains("nvdesklang_en")) out << "nvdesklang_en";
  return out;
}

bool load(const QLocale& locale, QString* lookedfor, const QString& folder) {
  // The old module goes first, so a failed load leaves none in use.
  unload();
  const QStringList names = candidates(locale);
  if (lookedfor) *lookedfor = names.front();
  const QStringList dirs = folder.isEmpty() ? folders() : QStringList{folder};
  // Names are the outer loop, so a better match in a later folder beats a worse one in an earlier
  // folder.
  for (const QString& name : names) {
    for (const QString& dir : dirs) {
      const QString file = dir + "/" + name + ".rcc";
      if (!QFile::exists(file) || !QResource::registerResource(file)) continue;
      QHash<int, QString> strings;
      if (!readstrings(strings)) {
        // Left registered, its files would stay under the shared prefix and could be found in
        // place of the next candidate's.
        QResource::unregisterResource(file);
        continue;
      }
      state& s = current();
      s.module = name;
      s.file = file;
      s.strings = std::move(strings);
      return true;
    }
  }
  return false;
}

QString module() {
  return current().module;
}

QString text(int id) {
  return current().strings.value(id);
}

std::unique_ptr<QWidget> build(int id, QWidget* parent) {
  QFile f(root + QString::number(id) + ".ui");
  if (!f.open(QIODevice::ReadOnly)) return nullptr;
  QUiLoader loader;
  // A widget with a parent must be destroyed or released before that parent, which would otherwise
  // delete it as well.
  return std::unique_ptr<QWidget>(loader.load(&f, parent));
}

void unload() {
  state& s = current();
  if (!s.file.isEmpty()) QResource::unregisterResource(s.file);
  s = state{};
}

}  // namespace lang
