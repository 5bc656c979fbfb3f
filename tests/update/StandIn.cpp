// Stands in for a new release in the update tests: when started it writes the file "started"
// into its working directory, holding that directory's path.
#include <filesystem>
#include <fstream>

int main()
{
    const std::filesystem::path folder = std::filesystem::current_path();
    std::ofstream(folder / "started") << folder.string() << '\n';
    return 0;
}
