// Runs given region means through the engine's export, which no image can
// reach for every value: argv[1] is the pixel type's bits (8, 16 or 32),
// the other arguments one mean per pixel. Prints the exported pixels, one a
// line. Built and run by test_export.py.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/srm.hpp"

template <class T>
class GivenMeans : public korvu::SRM<T, 2> {
public:
    explicit GivenMeans(const std::vector<double>& means) {
        this->initEngine(32.0, static_cast<int64_t>(means.size()), 1, 1);
        for (size_t p = 0; p < means.size(); ++p)
            this->narrowRegions.view(1)[p].mean = means[p];
    }

protected:
    void initializeNeighbors() override {}
};

template <class T>
void printExported(const std::vector<double>& means) {
    std::vector<T> out(means.size());
    GivenMeans<T>(means).copyMeans(out.data());
    for (const T v : out)
        std::printf("%llu\n", static_cast<unsigned long long>(v));
}

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    std::vector<double> means;
    for (int i = 2; i < argc; ++i)
        means.push_back(std::strtod(argv[i], nullptr));
    const std::string bits = argv[1];
    if (bits == "8")
        printExported<uint8_t>(means);
    else if (bits == "16")
        printExported<uint16_t>(means);
    else if (bits == "32")
        printExported<uint32_t>(means);
    else
        return 2;
    return 0;
}
