// The tools' one way of reading their command line: getopt_long over a constexpr table of the
// tool's options. -h and --help ask for the usage text; an unknown option, a missing value or a
// value the tool refuses is a bad command line, for which every tool prints its usage text on
// standard error and exits with status 2.
#pragma once

#include <getopt.h>

#include <cstddef>
#include <string>
#include <vector>

namespace toolargs {

struct Option {
    const char *longName; // null: a short option only
    char shortName;       // 0: a long option only
    bool hasValue;
};

enum class Result { kOk, kHelp, kBad };

inline constexpr int kExitUsage = 2;

// Reads argv's options in order and calls onOption(index of the option in options, its value or
// null) for each; onOption returns false to refuse the value. Without commands, arguments that
// are not options make the line bad; with commands, options end at the first of them and they
// are all collected there. getopt's own messages are printed only when reportErrors is set.
template <size_t N, typename OnOption>
Result Parse(int argc, char **argv, const Option (&options)[N], OnOption &&onOption,
             std::vector<std::string> *commands = nullptr, bool reportErrors = false)
{
    constexpr int kLongOnly = 0x100;
    std::string shorts = commands != nullptr ? "+h" : "h";
    std::vector<struct option> longs;
    for (size_t i = 0; i < N; ++i) {
        if (options[i].shortName != 0) {
            shorts += options[i].shortName;
            if (options[i].hasValue) {
                shorts += ':';
            }
        }
        if (options[i].longName != nullptr) {
            const int val = options[i].shortName != 0 ? options[i].shortName : kLongOnly + static_cast<int>(i);
            longs.push_back({options[i].longName, options[i].hasValue ? required_argument : no_argument, nullptr, val});
        }
    }
    longs.push_back({"help", no_argument, nullptr, 'h'});
    longs.push_back({nullptr, 0, nullptr, 0});
    opterr = reportErrors ? 1 : 0;
    for (int c; (c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1;) {
        if (c == 'h') {
            return Result::kHelp;
        }
        size_t index = N;
        if (c >= kLongOnly) {
            index = static_cast<size_t>(c - kLongOnly);
        } else {
            for (size_t i = 0; i < N; ++i) {
                if (options[i].shortName != 0 && options[i].shortName == c) {
                    index = i;
                }
            }
        }
        if (index >= N || !onOption(index, optarg)) {
            return Result::kBad;
        }
    }
    if (commands == nullptr) {
        return optind < argc ? Result::kBad : Result::kOk;
    }
    for (int i = optind; i < argc; ++i) {
        commands->emplace_back(argv[i]);
    }
    return Result::kOk;
}

} // namespace toolargs
