// The QMP client: lines in, replies and events apart.
#include "qemurunner/qmp_client.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace phqemu {

namespace {

constexpr auto kReplyTimeout = std::chrono::seconds(10);

}  // namespace

std::optional<uint64_t> qmp_number(const std::string& json, const std::string& key) {
  const std::string quoted = "\"" + key + "\":";
  const size_t at = json.find(quoted);
  if (at == std::string::npos) return std::nullopt;
  const char* digits = json.c_str() + at + quoted.size();
  while (*digits == ' ') ++digits;
  if (*digits < '0' || *digits > '9') return std::nullopt;
  return std::strtoull(digits, nullptr, 10);
}

QmpClient::QmpClient(DescriptorPump& pump, int fd, DescriptorPump::EndHandler on_end)
    : pump_(pump), fd_(fd) {
  pump_.add(
      fd_, [this](std::string_view data) { take(data); }, std::move(on_end));
}

void QmpClient::take(std::string_view data) {
  in_ += data;
  for (size_t end; (end = in_.find('\n')) != std::string::npos;) {
    std::string line = in_.substr(0, end);
    in_.erase(0, end + 1);
    if (line.find("\"return\"") != std::string::npos ||
        line.find("\"error\"") != std::string::npos) {
      replies_.push_back(std::move(line));
    } else if (line.find("\"event\"") != std::string::npos) {
      // Every stop and resume is an event: only the latest few are kept.
      if (events_.size() >= 64) events_.pop_front();
      events_.push_back(std::move(line));
    }
  }
}

std::string QmpClient::command(const std::string& json) {
  const std::string line = json + "\n";
  send_all(fd_, line);
  const auto give_up = std::chrono::steady_clock::now() + kReplyTimeout;
  while (replies_.empty()) {
    if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("QMP did not answer");
    pump_.pump(10);
  }
  std::string reply = std::move(replies_.front());
  replies_.pop_front();
  if (reply.find("\"error\"") != std::string::npos) {
    throw std::runtime_error("QMP: " + json + ": " + reply);
  }
  return reply;
}

void QmpClient::wait_for_event(std::string_view name) {
  const std::string quoted = "\"" + std::string(name) + "\"";
  const auto give_up = std::chrono::steady_clock::now() + kReplyTimeout;
  while (std::none_of(events_.begin(), events_.end(), [&quoted](const std::string& e) {
    return e.find(quoted) != std::string::npos;
  })) {
    if (std::chrono::steady_clock::now() > give_up) {
      throw std::runtime_error("QMP: no " + std::string(name) + " event");
    }
    pump_.pump(10);
  }
}

uint64_t QmpClient::icount() {
  const std::optional<uint64_t> n = qmp_number(command(R"({"execute": "query-replay"})"), "icount");
  if (!n) throw std::runtime_error("QMP: query-replay has no instruction count");
  return *n;
}

}  // namespace phqemu
