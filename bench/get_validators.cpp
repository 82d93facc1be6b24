// What the validators cost a GET of a local file, on one thread: the ETag and
// Last-Modified of the file, the decision on a request that sends no
// condition, and the headers it adds (ETag, Last-Modified, Accept-Ranges),
// against filling only the Content-Type as an answer without them would.
// Every answer is checked before the timing. Prints nanoseconds per answer
// and, given the CPU time of a whole GET (bench/get_costs.sh measures it),
// the share of it.
//   build/bench_get_validators [answers] [µs of CPU per GET]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http/conditional.h"
#include "http/message.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSize = 1024;
constexpr std::int64_t kModifiedNs = 1766300000123456789;

void WithValidators(const qel::http::Request& request, qel::http::Response& response) {
  qel::http::Validators validators = qel::http::LocalFileValidators(kSize, kModifiedNs);
  validators.last_modified = std::chrono::system_clock::time_point(
      std::chrono::floor<std::chrono::seconds>(std::chrono::nanoseconds(kModifiedNs)));
  const qel::http::GetDecision decision = qel::http::EvaluateGet(request, kSize, validators);
  qel::http::ApplyGetDecision(decision, kSize, validators, response);
  response.SetHeader("Content-Type", "application/octet-stream");
}

void WithoutValidators(const qel::http::Request&, qel::http::Response& response) {
  response.status = 200;
  response.SetHeader("Content-Type", "application/octet-stream");
}

template <typename Answer>
double NanosPerAnswer(const qel::http::Request& request, long answers, Answer answer) {
  std::size_t sink = 0;
  const auto start = Clock::now();
  for (long i = 0; i < answers; ++i) {
    qel::http::Response response;
    answer(request, response);
    sink += response.headers.size();
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  if (sink == 0) std::abort();  // keeps the loop's work
  return ns / static_cast<double>(answers);
}

}  // namespace

int main(int argc, char** argv) {
  const long answers = argc > 1 ? std::atol(argv[1]) : 2000000;
  const double get_cpu_us = argc > 2 ? std::atof(argv[2]) : 0;
  qel::http::Request request;
  request.method = "GET";
  request.target = "/get?path=small.bin";
  request.path = "/get";
  request.raw_query = "path=small.bin";
  request.headers = {{"Host", "127.0.0.1"}, {"User-Agent", "bench"}, {"Accept", "*/*"}};

  qel::http::Response checked;
  WithValidators(request, checked);
  if (checked.status != 200 || checked.HeaderValue("ETag").empty() ||
      checked.HeaderValue("Last-Modified") != "Sun, 21 Dec 2025 06:53:20 GMT" ||
      checked.HeaderValue("Accept-Ranges") != "bytes") {
    std::fprintf(stderr, "bench_get_validators: the answer with validators is not as expected\n");
    return 1;
  }

  // In turns, the better of three runs of each.
  double with = 1e18, without = 1e18;
  for (int round = 0; round < 3; ++round) {
    with = std::min(with, NanosPerAnswer(request, answers, WithValidators));
    without = std::min(without, NanosPerAnswer(request, answers, WithoutValidators));
  }
  std::printf("answer with validators: %.0f ns, without: %.0f ns, the validators: %.0f ns\n", with,
              without, with - without);
  if (get_cpu_us > 0)
    std::printf("share of a GET of %.1f us CPU: %.2f %% (target <= 3 %%: %s)\n", get_cpu_us,
                100 * (with - without) / (get_cpu_us * 1000),
                (with - without) <= 0.03 * get_cpu_us * 1000 ? "ok" : "MISSED");
  return 0;
}
