// A searchservice that does nothing but remember the parameters its stub decoded.
#pragma once

#include <string>

#include "rpc/searchservice.h"

namespace fuzz {

struct idleservice final : searchservice::procedures {
  std::u16string a, b, d;
  int64_t number = 0;
  int calls = 0;
  int32_t answer = 0;  // what search returned

  int32_t drives(rpc::call&, int32_t kind, std::u16string& letters) override {
    ++calls;
    number = kind;
    letters.clear();
    return 0;
  }
  void syncdrives(rpc::call&) override { ++calls; }
  int32_t buildindex(rpc::call&, std::u16string_view drive, int32_t flags) override {
    ++calls;
    a = drive;
    number = flags;
    return 0;
  }
  int8_t checkdrive(rpc::call&, std::u16string_view drive) override {
    ++calls;
    a = drive;
    return 0;
  }
  int32_t search(rpc::call&, std::u16string_view path, std::u16string_view file,
                 std::u16string_view content, int32_t flags) override {
    ++calls;
    a = path;
    b = file;
    d = content;
    number = flags;
    // Every result a search can end with, the last one added included, chosen by the flags.
    answer = int32_t(uint32_t(flags) % uint32_t(searchservice::resultoverbudget + 1));
    return answer;
  }
  void cancel(rpc::call&) override { ++calls; }
  int32_t recover(rpc::call&, std::u16string_view drive, int64_t entry, uint64_t context) override {
    ++calls;
    a = drive;
    number = entry ^ int64_t(context);
    return 0;
  }
  // Hands the drive back as the description, so that the answer's string can be checked.
  int32_t describedrive(rpc::call&, std::u16string_view drive, std::u16string& text) override {
    ++calls;
    a = drive;
    text = a;
    return 0;
  }
  // Hands the drive back as the reason, so that the answer's string can be checked.
  int32_t recoverfile(rpc::call&, std::u16string_view drive, int64_t entry, uint64_t context,
                      int32_t flags, recoverreport& report) override {
    ++calls;
    a = drive;
    number = entry ^ int64_t(context) ^ flags;
    report = {};
    report.reason = a;
    return 0;
  }
  // Hands the drive back as the problem and the entry as the record, so that the answer can be
  // checked.
  int32_t statfile(rpc::call&, std::u16string_view drive, int64_t entry,
                   searchservice::fileproperties& props) override {
    ++calls;
    a = drive;
    number = entry;
    props = {};
    props.entry = entry;
    props.problem = a;
    return 0;
  }
};

}  // namespace fuzz
