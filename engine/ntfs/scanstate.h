// What one call (an enumeration, a recovery, a fingerprint, a journal read) carries through
// the reads of file content it makes: its cancel flag, whether encrypted streams are wanted as
// stored, and what could not be had. The call makes it, hands it to every content read and the
// enumeration, and asks it at its end; the volume itself holds none of it, so two calls on one
// volume neither see nor reset each other's failures.
//
//   ntfs::scanstate state(&cancel);
//   ntfs::readcontent(v, state, number, record, map, u"", sink, nullptr, &context);
//   if (state.failures() > 0) ...;  // state.reason() says why, state.lost() how much
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/runtime/cancel.h"
#include "platform/lock.h"

namespace ntfs {

class scanstate {
 public:
  // cancel: the call's flag (null: never cancelled). raw: an encrypted stream's clusters
  // (ciphertext) are delivered as they are instead of being a failure, for a recovery that
  // asked for them.
  explicit scanstate(const runtime::cancelflag* cancel = nullptr, bool raw = false)
      : cancel_(cancel), raw_(raw) {}
  scanstate(const scanstate&) = delete;
  scanstate& operator=(const scanstate&) = delete;

  bool cancelled() const { return cancel_ && cancel_->isset(); }
  bool raw() const { return raw_; }

  // Content that could not be had: a read that failed, a run beyond the volume, data in a form
  // that cannot be decoded. bytes is how much of the stream was lost there (0 when not known,
  // such as where the stream ended early); reason says why, for the log and the user. What a
  // content test saw there was not the file's, and a recovery that met one is not whole. The
  // first reason is kept. Any thread (an enumeration's pool threads share one); the counts
  // change only on failures, so reads that go well touch nothing here.
  void failed(uint64_t bytes, std::string_view reason);
  uint64_t failures() const { return failures_.load(std::memory_order_relaxed); }
  uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }
  // The first failure's reason; empty when there was none.
  std::string reason() const;

 private:
  const runtime::cancelflag* cancel_;
  bool raw_;
  std::atomic<uint64_t> failures_{0};
  std::atomic<uint64_t> lost_{0};
  mutable platform::mutex reasonlock_;
  std::string reason_ NV_GUARDED_BY(reasonlock_);
};

}  // namespace ntfs
