// Who serves a connection that waits in an edge-triggered epoll set shared by a group
// of workers. The socket is registered once; each edge goes to whichever worker is free,
// even while another still serves the connection, and an edge may come late, for a
// connection that has meanwhile been closed and freed. So the set carries a token, not
// a pointer: a slot index and the generation the slot had when the connection took it.
// Slots are never freed while the table lives, so a late token still finds its slot,
// and the generation tells it that its connection is gone.
//
// A slot's phase and generation share one atomic word, changed only by compare and
// swap:
//   waiting/reading --event--> serving      the worker that wins serves it
//   serving         --event--> serving+again   the worker leaves it to the one serving
//   serving+again   --park---> serving      the one serving reads again, then parks
//   serving         --park---> waiting/reading
//   waiting/reading --expire-> expired      a sweep or drain, then shuts the socket
//   expired         --event--> ending       the worker that wins frees the connection
// An edge that arrives while the connection is served is never lost: it either finds
// the connection parked and claims it, or marks it before the park, whose swap then
// fails and sends the server back to the socket.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace bugdrop::http {

class slotTable {
 public:
  enum class phase : std::uint8_t {
    serving,  // a worker holds the connection
    waiting,  // in the set, for the next request, no byte of it yet
    reading,  // in the set, a header begun and not complete
    expired,  // in the set, ended by a sweep or drain; the next event frees it
    ending,   // a worker frees it
    free,
  };
  // What the worker given an event for a token does with it.
  enum class claim : std::uint8_t {
    serve,  // it now holds the item and serves it
    end,    // it now holds the expired item and frees it
    busy,   // another worker serves it and will read again before it parks
    stale,  // the item has ended or is being ended; nothing to do
  };
  struct claimed {
    claim what;
    void* item = nullptr;  // for serve and end
  };

  slotTable() = default;
  slotTable(const slotTable&) = delete;
  slotTable& operator=(const slotTable&) = delete;
  ~slotTable();

  // Gives item a slot, held by the caller in phase serving, and yields its token
  // (never 0); 0 when every slot is taken.
  [[nodiscard]] std::uint64_t take(void* item);
  // Frees the slot of a held token: every later event for it is stale.
  void give(std::uint64_t token);

  [[nodiscard]] claimed claimFor(std::uint64_t token);
  // The holder puts its item back in the set, in p (waiting or reading). False when an
  // event came while it held it: it still holds it and must look at the socket again.
  [[nodiscard]] bool park(std::uint64_t token, phase p);
  // Moves token's slot from one phase to another if it is in the first: a sweep or a
  // drain expiring a parked item, or a holder taking back what it just parked.
  [[nodiscard]] bool shift(std::uint64_t token, phase from, phase to);
  // The phase now, or free for a token whose item has ended.
  [[nodiscard]] phase where(std::uint64_t token) const;

 private:
  static constexpr std::size_t kChunk = 4096;
  static constexpr std::size_t kChunks = 4096;
  // A slot per cache line, so workers claiming neighbours do not share one.
  struct alignas(64) slot {
    std::atomic<std::uint64_t> word{0};
    void* item = nullptr;
  };
  struct chunk {
    std::array<slot, kChunk> slots;
  };
  slot* find(std::uint64_t token) const;

  std::array<std::atomic<chunk*>, kChunks> chunks_{};
  std::mutex mu_;  // take and give
  std::vector<std::uint32_t> unused_;
  std::size_t used_ = 0;  // slots ever handed out; the next new one's index
};

}  // namespace bugdrop::http
