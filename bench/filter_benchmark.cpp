// Throughput of the line filter alone, over block-list-shaped text in memory.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "checksum.h"
#include "line_filter.h"

namespace {

class CountingSink final : public hostsclean::ByteSink {
 public:
  void append(std::string_view bytes) override { length += bytes.size(); }
  std::size_t length = 0;
};

// Gathers into a buffer of 1 MiB as the program's file output does, and
// drops what it hands on.
class DroppingBufferSink final : public hostsclean::BufferedSink {
 public:
  DroppingBufferSink() : buffer_(std::size_t{1} << 20, '\0') { setBuffer(buffer_); }
  void finish() { handOnGathered(); }
  std::size_t length = 0;

 private:
  void handOn(std::string_view bytes) override { length += bytes.size(); }
  std::string buffer_;
};

// About 20 MiB of "0.0.0.0 host" lines, about half of them under .com.
std::string blockList(const char* lineEnd) {
  static constexpr const char* suffixes[] = {".com", ".net", ".org", ".com", ".io", ".de"};
  std::mt19937 random(42);
  std::string text = "# Block list\n# Maintained by the community\n";
  while (text.size() < (std::size_t{20} << 20)) {
    text += "0.0.0.0 ";
    for (auto length = 4 + random() % 14; length > 0; --length) {
      text += static_cast<char>('a' + random() % 26);
    }
    text += suffixes[random() % std::size(suffixes)];
    text += lineEnd;
  }
  return text;
}

void filterWith(benchmark::State& state, const char* lineEnd, hostsclean::ByteScan scan) {
  const std::string content = blockList(lineEnd);
  for (auto _ : state) {
    CountingSink sink;
    hostsclean::filterLines(content, "com", sink, scan);
    benchmark::DoNotOptimize(sink.length);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(content.size()));
}

// The scan the program takes on this processor, and the SSE2 one beside it
// for what the wider scan gains.
void filter(benchmark::State& state, const char* lineEnd) {
  filterWith(state, lineEnd, hostsclean::widestScan());
}

void filterSse2(benchmark::State& state, const char* lineEnd) {
  filterWith(state, lineEnd, hostsclean::ByteScan::sse2);
}

// What a run pays: the kept bytes placed in the output's buffer.
void filterIntoBuffer(benchmark::State& state, const char* lineEnd) {
  const std::string content = blockList(lineEnd);
  DroppingBufferSink sink;
  for (auto _ : state) {
    sink.length = 0;
    hostsclean::filterLines(content, "com", sink);
    sink.finish();
    benchmark::DoNotOptimize(sink.length);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(content.size()));
}

void overlongLineCheck(benchmark::State& state) {
  const std::string content = blockList("\r\n");
  for (auto _ : state) {
    benchmark::DoNotOptimize(hostsclean::findOverlongLine(content));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(content.size()));
}

void formerTextChecksum(benchmark::State& state) {
  const std::string content = blockList("\r\n");
  for (auto _ : state) {
    benchmark::DoNotOptimize(hostsclean::checksumOf(content));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(content.size()));
}

// The new text's checksum and the read back's, over pieces of the size the
// file is read back in (256 KiB), each in cache, as a run takes them.
void readBackChecksum(benchmark::State& state) {
  const std::string content = blockList("\r\n");
  const std::string_view piece = std::string_view(content).substr(0, std::size_t{256} << 10);
  const std::size_t pieces = content.size() / piece.size();
  for (auto _ : state) {
    hostsclean::PassingChecksum checksum;
    for (std::size_t i = 0; i < pieces; ++i) {
      checksum.update(piece);
    }
    benchmark::DoNotOptimize(checksum.value());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pieces * piece.size()));
}

BENCHMARK_CAPTURE(filter, lf, "\n")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(filter, crlf, "\r\n")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(filterIntoBuffer, lf, "\n")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(filterIntoBuffer, crlf, "\r\n")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(filterSse2, lf, "\n")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(filterSse2, crlf, "\r\n")->Unit(benchmark::kMillisecond);
BENCHMARK(overlongLineCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(formerTextChecksum)->Unit(benchmark::kMillisecond);
BENCHMARK(readBackChecksum)->Unit(benchmark::kMillisecond);

}  // namespace
