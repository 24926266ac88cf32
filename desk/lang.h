// The language module: every text, dialog and menu the client shows comes from it (see
// desklang/README.md for what a module holds).
#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>
#include <memory>

class QWidget;

namespace lang {

// Folders searched for modules: <program folder>/../share/nuvrel, which is the build tree's
// share/nuvrel and the installed /usr/share/nuvrel alike.
QStringList folders();

// The module names to try for a locale, best first: nvdesklang_zh_cn, nvdesklang_zh,
// nvdesklang_en.
QStringList candidates(const QLocale& locale);

// Loads the first module of candidates(locale) found in folders() (or in folder, when given),
// with its strings. False when none loads; *lookedfor then names the module of the locale.
bool load(const QLocale& locale, QString* lookedfor, const QString& folder = {});

// The module loaded (its name, e.g. nvdesklang_en), or "" before load.
QString module();

// String number id of the module; a null QString when the module has none.
QString text(int id);

// Builds dialog or menu template id (101, 114, 124, 125, 127) from the module, owned by the
// caller (parented to parent when given). Null when the module has no such template.
std::unique_ptr<QWidget> build(int id, QWidget* parent = nullptr);

// Leaves the module (its resources are unregistered).
void unload();

}  // namespace lang
