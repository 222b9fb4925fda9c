// Reading and validating the largest bodies the server admits (1 MiB): long
// lists of sizes, recipe lines and stock-count lines. Duplicate checks must
// stay linear so that such a body validates in milliseconds.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tavlo/core/inventory.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/core/recipe.hpp"

namespace {

using namespace tavlo::core;

// 1 << 20 is 1,048,576 bytes, that is 1 MiB.
constexpr std::size_t kBody = 1 << 20;

// Fills the first half with sizes and the rest with recipe lines. The numbered names (s0, s1, ...)
// are all different, so a search for duplicates finds no early match and has to go through the
// whole list.
std::string recipe_body() {
    std::string out = R"({"name":"Big","categoryId":"c","pricesCents":[100],"sizes":[)";
    for (int i = 0; out.size() < kBody / 2; ++i) {
        // No comma before the first entry: {"name":"s0"},{"name":"s1"}.
        if (i) out += ',';
        out += R"({"name":"s)" + std::to_string(i) + R"("})";
    }
    out += R"(],"lines":[)";
    for (int i = 0; out.size() < kBody; ++i) {
        if (i) out += ',';
        out += R"({"ingredientId":"i)" + std::to_string(i) + R"(","qtys":[1]})";
    }
    return out + R"(],"groups":[]})";
}

// As in recipe_body, numbered ids (i0, i1, ...) keep the lines distinct, and the loop ends with
// the first line that brings the text to kBody.
std::string count_body() {
    std::string out = R"({"lines":[)";
    for (int i = 0; out.size() < kBody; ++i) {
        if (i) out += ',';
        out += R"({"ingredientId":"i)" + std::to_string(i) + R"(","countedMilli":5})";
    }
    return out + "]}";
}

void ProductPageOfOneMebibyte(benchmark::State& state) {
    const std::string body = recipe_body();
    for (auto _ : state) {
        auto input = json::read_json<recipe::ProductPageInput>(body);
        if (!input) {
            state.SkipWithError(input.error().to_string().c_str());
            return;
        }
        // validate() may consume the input, since each iteration parses a new one from the text.
        auto valid = recipe::ProductPageInput::validate(std::move(*input));
        benchmark::DoNotOptimize(valid);
    }
}
BENCHMARK(ProductPageOfOneMebibyte)->Unit(benchmark::kMillisecond);

void CountOfOneMebibyte(benchmark::State& state) {
    const std::string body = count_body();
    for (auto _ : state) {
        auto input = json::read_json<inventory::CountInput>(body);
        if (!input) {
            state.SkipWithError(input.error().to_string().c_str());
            return;
        }
        auto valid = input->validate();
        // Uses the result, so that the compiler cannot drop the validation as dead code.
        benchmark::DoNotOptimize(valid);
    }
}
BENCHMARK(CountOfOneMebibyte)->Unit(benchmark::kMillisecond);

}  // namespace

// Expands to main(), so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
