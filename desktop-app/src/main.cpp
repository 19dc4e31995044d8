// Korvane Panel: loads the state of the data directory and reports what it found.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "storage/prefs.hpp"
#include "storage/state_file.hpp"

int main() {
  std::filesystem::path dir;
  if (const char* env = std::getenv("KORVANE_DATA_DIR")) {
    dir = env;
  } else if (auto d = kv::data_dir()) {
    dir = *d;
  } else {
    std::fprintf(stderr, "无法确定数据目录\n");
    return 1;
  }
  auto loaded = kv::load_state(dir);
  if (!loaded) {
    std::fprintf(stderr, "Korvane Panel 启动失败：%s\n", loaded.error().full().c_str());
    return 1;
  }
  const auto& st = loaded->state;
  std::printf("Korvane Panel %s\n数据目录：%s\n待办 %zu 项，屏幕 %zu 个，已配对眼镜 %zu 副\n", KORVANE_VERSION,
              dir.string().c_str(), st.todos.size(), st.screens.size(), st.devices.size());
  return 0;
}
