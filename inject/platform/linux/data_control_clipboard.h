#pragma once
// The clipboard and the primary selection through the wlroots data-control protocol: read and
// owned without a window of ours, so no focus is needed to set or restore them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inject/paste_sequence.h"
#include "inject/platform/linux/wayland_seat.h"

struct zwlr_data_control_device_v1;
struct zwlr_data_control_offer_v1;
struct zwlr_data_control_source_v1;

namespace dorvex::inject {

class DataControlDevice;

// One of the two selections of a data-control device.
class DataControlClipboard final : public Clipboard {
 public:
  enum class Which { clipboard, primary };
  DataControlClipboard(DataControlDevice& device, Which which) : device_(device), which_(which) {}
  ~DataControlClipboard() override { cancel_read(); }

  bool open() override;
  void close() override;
  void read_text(std::function<void(std::optional<std::string>)> done) override;
  void cancel_read() override;
  bool place_text(const std::string& text) override;
  // Offers x-kde-passwordManagerHint = secret beside the text.
  bool place_transient_text(const std::string& text) override;
  bool holds_placed_text() override;
  bool placed_text_read() override;
  // For the end of the process: waits at most `limit` for a read under way and hands its answer
  // (nullopt when none came) to its `done` at once.
  void complete_read(Millis limit) override;

 private:
  DataControlDevice& device_;
  Which which_;
};

// The seat's data-control device: the offers it announces and the sources it owns.
class DataControlDevice {
 public:
  // `seat` may be null or lack data-control: nothing can be opened then (ready() false).
  explicit DataControlDevice(WaylandSeat* seat);
  ~DataControlDevice();
  DataControlDevice(const DataControlDevice&) = delete;
  DataControlDevice& operator=(const DataControlDevice&) = delete;

  bool ready() const { return device_ != nullptr; }
  // Whether the compositor has a primary selection for data-control (protocol version 2).
  bool has_primary() const;
  // Whether we own `which` with a text: what it is, else nullopt.
  std::optional<std::string> owned_text(DataControlClipboard::Which which);
  // For the end of the process: hands the text we own on the clipboard to `keeper` (a process
  // that takes the clipboard over and serves it), and waits at most `limit` until it has.
  // False when we own nothing there or the keeper did not take over in time.
  bool hand_over(const std::vector<std::string>& keeper, Millis limit);

 private:
  friend class DataControlClipboard;
  friend struct DataControlListeners;

  struct Offer {
    zwlr_data_control_offer_v1* offer = nullptr;
    std::vector<std::string> mime_types;
  };
  struct Source {
    zwlr_data_control_source_v1* source = nullptr;
    std::string text;
    bool transient = false;
    bool cancelled = false;
    bool read = false;
  };
  struct Writer {  // a text being written into a requestor's pipe
    DataControlDevice* device;
    int fd;
    std::string data;
    std::size_t offset = 0;
    unsigned watch = 0;
  };
  struct Reader {  // another owner's text being read from a pipe
    DataControlDevice* device = nullptr;
    int which = 0;
    int fd = -1;
    unsigned watch = 0;
    std::string bytes;
    std::function<void(std::optional<std::string>)> done;
  };

  static int index(DataControlClipboard::Which which) {
    return which == DataControlClipboard::Which::clipboard ? 0 : 1;
  }
  bool place(DataControlClipboard::Which which, const std::string& text, bool transient);
  void read(DataControlClipboard::Which which,
            std::function<void(std::optional<std::string>)> done);
  void cancel_read(DataControlClipboard::Which which);
  bool holds(DataControlClipboard::Which which);
  bool was_read(DataControlClipboard::Which which);
  void complete_read(DataControlClipboard::Which which, Millis limit);
  void selection_changed(int which, zwlr_data_control_offer_v1* offer);
  void source_send(zwlr_data_control_source_v1* source, const char* mime_type, int fd);
  void source_cancelled(zwlr_data_control_source_v1* source);
  void forget_offer(zwlr_data_control_offer_v1* offer);
  void write_some(Writer& writer);
  void read_some(int which);
  void finish_read(int which, std::optional<std::string> text);
  void pump();

  WaylandSeat* seat_;
  zwlr_data_control_device_v1* device_ = nullptr;
  std::map<zwlr_data_control_offer_v1*, Offer> offers_;
  zwlr_data_control_offer_v1* selection_[2] = {nullptr, nullptr};
  // Every source not yet cancelled (a replaced one may still be serving); owned_[i] is the one we
  // last set for selection i.
  std::vector<std::unique_ptr<Source>> sources_;
  Source* owned_[2] = {nullptr, nullptr};
  std::vector<std::unique_ptr<Writer>> writers_;
  Reader reading_[2];
};

}  // namespace dorvex::inject
