/*
 * Runs the fls and icat programs through command::run and turns their output into entries and byte
 * strings. fls() cuts the captured text into lines for parseline(), and the address kept in each
 * entry can go back to icat() to read that attribute. A nonzero exit status becomes false, with
 * the program's own error text in *why. No state is kept here between calls, so they can come in
 * any order.
 */
#include "tests/support/oracle.h"

#include <cctype>

#include "tests/support/command.h"

namespace oracle {

bool available() {
  return command::exists("fls") && command::exists("icat");
}

// A line reads TYPE [* ]ADDRESS[(realloc)]:\tPATH, for example
//   "r/r 64-128-2:\treadme.txt"  "-/d * 153-144-2:\tdeleted/old folder"
//   "r/r * 66-128-2(realloc):\tdocs/a.txt"  "V/V 65:\t$OrphanFiles"
// fls replaces control characters in names with '^', so the first tab ends the head.
bool parseline(const std::string& line, entry& out) {
  size_t tab = line.find('\t');
  if (tab == std::string::npos || tab < 2 || line[tab - 1] != ':') return false;
  std::string head = line.substr(0, tab - 1);
  std::string path = line.substr(tab + 1);
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (path.empty()) return false;

  // TYPE is "n/m": name type and meta type, one character each.
  if (head.size() < 4 || head[1] != '/' || head[3] != ' ') return false;
  char nametype = head[0], metatype = head[2];
  size_t pos = 4;
  entry e;
  if (head.compare(pos, 2, "* ") == 0) {
    e.deleted = true;
    pos += 2;
  }
  std::string address = head.substr(pos);
  const std::string realloc = "(realloc)";
  if (address.size() > realloc.size() &&
      address.compare(address.size() - realloc.size(), realloc.size(), realloc) == 0) {
    e.realloc = true;
    address.resize(address.size() - realloc.size());
  }
  if (address.empty() || !isdigit(static_cast<unsigned char>(address[0]))) return false;
  for (char c : address)
    if (!isdigit(static_cast<unsigned char>(c)) && c != '-') return false;
  size_t dash = address.find('-');
  std::string number = address.substr(0, dash);
  // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so std::stoull cannot
  // throw here; twenty digits might not fit.
  if (number.size() > 19) return false;
  e.record = std::stoull(number);
  e.address = address;

  // The name type stands in only when the meta type is '-': "d/-" is still a directory.
  char type = metatype != '-' ? metatype : nametype;
  e.directory = type == 'd' || type == 'V';
  // With -p the last name follows the last '/'; a ':' after it starts an attribute name.
  size_t slash = path.rfind('/');
  // Only the last name is searched, so "a:b/c" is no stream while "$Extend/$ObjId:$O" is one.
  e.stream = path.find(':', slash == std::string::npos ? 0 : slash + 1) != std::string::npos;
  e.path = path;
  // Written only on success: a rejected line leaves the caller's entry as it was.
  out = e;
  return true;
}

bool fls(const std::string& image, bool deleted, std::vector<entry>& out, std::string* why) {
  std::vector<std::string> argv = {"fls", "-r", "-p"};
  if (deleted) argv.push_back("-d");
  argv.push_back(image);
  std::string text, err;
  int rc = command::run(argv, &text, "", &err);
  if (rc != 0) {
    if (why) *why = "fls exited with " + std::to_string(rc) + ": " + err;
    return false;
  }
  out.clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    entry e;
    // Lines that are not entries are dropped without failing the whole listing.
    if (parseline(text.substr(start, end - start), e)) out.push_back(std::move(e));
    start = end + 1;
  }
  return true;
}

bool icat(const std::string& image, const std::string& address, std::string& out,
          std::string* why) {
  std::string err;
  int rc = command::run({"icat", image, address}, &out, "", &err);
  if (rc != 0) {
    if (why) *why = "icat " + address + " exited with " + std::to_string(rc) + ": " + err;
    return false;
  }
  return true;
}

bool icat(const std::string& image, uint64_t record, std::string& out, std::string* why) {
  return icat(image, std::to_string(record), out, why);
}

}  // namespace oracle
