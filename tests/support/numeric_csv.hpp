// A CSV file of numbers under one header line, as the examples' data sets
// are: read whole, row by row, for tests and benchmarks.
#pragma once
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace support {

struct NumericData {
    int64_t n_obs = 0;
    int32_t n_var = 0;
    std::vector<double> x;  // row-major
};

inline NumericData read_numeric_csv(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    NumericData d;
    while (std::getline(in, line)) {
        std::stringstream fields(line);
        std::string field;
        int32_t n_var = 0;
        while (std::getline(fields, field, ',')) {
            d.x.push_back(std::stod(field));
            ++n_var;
        }
        d.n_var = n_var;
        ++d.n_obs;
    }
    return d;
}

}  // namespace support
