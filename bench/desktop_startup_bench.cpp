// Start-up time and memory of the desktop window, under a private Xvfb, for several WebKit settings side by
// side. The window's settings are the baseline it is measured against: the lean default of DesktopShell
// (no hardware acceleration, the document-viewer cache model) next to WebKit's own choices.
//
//   desktop_startup_bench [RUNS]          measures every setting RUNS times (10 by default)
//   desktop_startup_bench --probe P C [SHOT.png]
//       (internal) one run of the window with hardware-acceleration policy P and cache model C; prints, as
//       CLOCK_MONOTONIC nanoseconds, "main" and "window" (the window exists), "call" when the first bound
//       call is answered, "frame" when the loaded page has produced its first frame (two animation frames
//       after its load event) and "painted" when the window next draws the page, i.e. the frame is on the
//       screen; it saves a screenshot then when asked; then idles until SIGTERM.
//
// For each run the parent takes the time just before it starts the process; memory is the proportional set
// size (PSS, /proc/PID/smaps_rollup) of the window's process and every process below it (WebKit's web and
// network processes, and the sandbox helpers around them), read after the page has been idle for 3 s on the
// connections screen. Medians of the runs are printed per setting, with ratios against the baseline.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/desktop/desktop_shell.hpp"

extern char** environ;

namespace {

using talvin::shell::desktop::DesktopOptions;
using talvin::shell::desktop::DesktopShell;

long long NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// --- the probe (one run of the window) ---

void SaveWindowShot(DesktopShell* shell, const std::string& path) {
  GdkWindow* window = gtk_widget_get_window(shell->window());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
  if (pixbuf == nullptr) return;
  gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
}

int Probe(int policy, int cache, const std::string& shot) {
  std::printf("main %lld\n", NowNs());
  if (!talvin::shell::desktop::OpenDisplay()) return 1;
  DesktopOptions options;
  options.hardware_acceleration = policy;
  options.cache_model = cache;
  options.on_window_created = [shot](DesktopShell& shell) {
    std::printf("window %lld\n", NowNs());
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(shell.web_view());
    // Runs after the runtime (scripts are injected in the order they were added).
    const char* script = R"JS(
      (function () {
        var post = function (what) { window.webkit.messageHandlers.talvinProbe.postMessage(what); };
        window.talvin.backend.App.ListConnections().then(function () { post("call"); });
        window.addEventListener("load", function () {
          requestAnimationFrame(function () { requestAnimationFrame(function () { post("frame"); }); });
        });
      })();
    )JS";
    WebKitUserScript* user = webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user);
    webkit_user_script_unref(user);
    // "painted": the first time the window draws the web view after the page's frame, i.e. when the
    // frame is on the screen. The screenshot, when asked for, is taken then, to show what was painted.
    struct Probe {
      DesktopShell* shell;
      std::string path;
      bool framed = false;
      bool painted = false;
    };
    auto* probe = new Probe{&shell, shot};
    g_signal_connect_data(
        content, "script-message-received::talvinProbe",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
          const long long now = NowNs();
          char* what = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
          std::printf("%s %lld\n", what, now);
          std::fflush(stdout);
          auto* p = static_cast<Probe*>(data);
          if (std::string(what) == "frame") {
            p->framed = true;
            gtk_widget_queue_draw(GTK_WIDGET(p->shell->web_view()));
          }
          g_free(what);
        }),
        probe, [](gpointer data, GClosure*) { delete static_cast<Probe*>(data); }, static_cast<GConnectFlags>(0));
    g_signal_connect_after(
        shell.web_view(), "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
          auto* p = static_cast<Probe*>(data);
          if (!p->framed || p->painted) return FALSE;
          p->painted = true;
          std::printf("painted %lld\n", NowNs());
          std::fflush(stdout);
          if (!p->path.empty()) {
            // One shot as soon as the frame is drawn, one two seconds later (SHOT-later.png): a setting that
            // shows the page only in the second has painted late, one that shows it in neither renders wrong.
            auto save = [](gpointer d) -> gboolean {
              auto* q = static_cast<Probe*>(d);
              SaveWindowShot(q->shell, q->path);
              if (!q->path.ends_with("-later.png")) {
                q->path.replace(q->path.size() - 4, 4, "-later.png");
                g_timeout_add(2000, +[](gpointer e) -> gboolean {
                  auto* r = static_cast<Probe*>(e);
                  SaveWindowShot(r->shell, r->path);
                  return G_SOURCE_REMOVE;
                }, q);
              }
              return G_SOURCE_REMOVE;
            };
            g_idle_add_full(G_PRIORITY_LOW, save, p, nullptr);
          }
          return FALSE;
        }),
        probe);
    webkit_user_content_manager_register_script_message_handler(content, "talvinProbe");
  };
  return talvin::shell::desktop::RunDesktop(options);
}

// --- the parent ---

struct Setting {
  const char* name;
  int policy;
  int cache;
};

struct Run {
  double main_ms = -1;    // the program's main() began
  double window_ms = -1;  // the window exists and the page starts loading
  double call_ms = -1;
  double frame_ms = -1;
  double painted_ms = -1;
  double pss_total_mb = -1;
  double pss_ui_mb = -1;
  std::map<std::string, double> pss_by_name;  // per process name
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// PSS in MB of one process, or -1.
double PssMb(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Pss:")) return std::stod(line.substr(4)) / 1024.0;
  }
  return -1;
}

std::string ProcessName(pid_t pid) {
  std::string name = ReadFile("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

pid_t ParentOf(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  char state;
  pid_t ppid = -1;
  in >> state >> ppid;
  return ppid;
}

// `root` and every process below it.
std::vector<pid_t> ProcessTree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* e = readdir(dir)) {
      const pid_t pid = std::atoi(e->d_name);
      if (pid > 0) parent[pid] = ParentOf(pid);
    }
    closedir(dir);
  }
  std::vector<pid_t> tree{root};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, ppid] : parent) {
      if (ppid == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

pid_t Spawn(std::vector<std::string> argv, const std::vector<std::string>& extra_env, int out_fd) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (const auto& e : extra_env) env.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// One run on `home`, which earlier runs may have filled (a usual start) or not (the first launch).
Run MeasureOnce(const std::string& self, const std::string& display, const std::string& home, const Setting& s,
                const std::string& shot) {
  Run run;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return run;
  std::vector<std::string> argv{self, "--probe", std::to_string(s.policy), std::to_string(s.cache)};
  if (!shot.empty()) argv.push_back(shot);
  const long long start = NowNs();
  const pid_t pid = Spawn(argv, {"DISPLAY=" + display, "HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                                 "XDG_CACHE_HOME=" + home + "/cache", "WAYLAND_DISPLAY="},
                          pipe_fds[1]);
  close(pipe_fds[1]);
  FILE* out = fdopen(pipe_fds[0], "r");
  char line[256];
  while ((run.call_ms < 0 || run.painted_ms < 0) && std::fgets(line, sizeof line, out) != nullptr) {
    char what[32];
    long long ns = 0;
    if (std::sscanf(line, "%31s %lld", what, &ns) != 2) continue;
    const double ms = static_cast<double>(ns - start) / 1e6;
    if (std::string(what) == "main") run.main_ms = ms;
    if (std::string(what) == "window") run.window_ms = ms;
    if (std::string(what) == "call") run.call_ms = ms;
    if (std::string(what) == "frame") run.frame_ms = ms;
    if (std::string(what) == "painted") run.painted_ms = ms;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // idle on the connections screen
  run.pss_total_mb = 0;
  for (const pid_t p : ProcessTree(pid)) {
    const double mb = PssMb(p);
    if (mb < 0) continue;
    run.pss_total_mb += mb;
    run.pss_by_name[ProcessName(p)] += mb;
  }
  run.pss_ui_mb = PssMb(pid);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  fclose(out);
  return run;
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int Measure(const std::string& self, int runs) {
  // A private display server, so the figures do not depend on the desktop the program is started from.
  int fds[2];
  if (pipe(fds) != 0) return 1;
  const pid_t xvfb = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24",
                            "-nolisten", "tcp"},
                           {}, -1);
  close(fds[1]);
  char number[16] = {0};
  const ssize_t n = read(fds[0], number, sizeof number - 1);
  close(fds[0]);
  if (xvfb <= 0 || n <= 0) {
    std::fprintf(stderr, "desktop_startup_bench: cannot start Xvfb\n");
    return 1;
  }
  const std::string display = ":" + std::string(number, std::strlen(number) - (number[n - 1] == '\n'));

  const Setting settings[] = {
      {"no acceleration, document viewer (default)", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
       WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER},
      {"no acceleration, web browser cache", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
       WEBKIT_CACHE_MODEL_WEB_BROWSER},
      {"on demand, document viewer", WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER},
      {"always, document viewer", WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER},
      {"always, web browser cache (WebKit's defaults)", WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS,
       WEBKIT_CACHE_MODEL_WEB_BROWSER},
  };
  const char* shots = std::getenv("TALVIN_BENCH_SHOTS");  // a folder for one screenshot per setting
  double base_frame = -1, base_pss = -1;
  std::printf("Desktop window under Xvfb, %d runs per setting (medians)\n", runs);
  std::printf("%-48s %7s %9s %8s %9s %10s %8s %7s  %s\n", "setting", "main ms", "window ms", "call ms",
              "frame ms", "painted ms", "PSS MB", "UI MB", "by process (MB)");
  int index = 0;
  for (const auto& s : settings) {
    std::vector<double> started, window, call, frame, painted, pss, ui;
    std::map<std::string, std::vector<double>> by_name;
    // A first launch makes the data directory and the sample database; the measured runs are usual starts.
    const std::string home = "/tmp/talvin-bench-desktop-" + std::to_string(getpid());
    std::system(("rm -rf " + home + " && mkdir -p " + home).c_str());
    MeasureOnce(self, display, home, s, "");
    for (int r = 0; r < runs; ++r) {
      const std::string shot =
          shots != nullptr && r == 0 ? std::string(shots) + "/setting-" + std::to_string(index) + ".png" : "";
      const Run run = MeasureOnce(self, display, home, s, shot);
      started.push_back(run.main_ms);
      window.push_back(run.window_ms);
      call.push_back(run.call_ms);
      frame.push_back(run.frame_ms);
      painted.push_back(run.painted_ms);
      pss.push_back(run.pss_total_mb);
      ui.push_back(run.pss_ui_mb);
      for (const auto& [name, mb] : run.pss_by_name) by_name[name].push_back(mb);
    }
    std::system(("rm -rf " + home).c_str());
    std::ostringstream parts;
    for (const auto& [name, values] : by_name) parts << name << " " << static_cast<int>(Median(values) + 0.5) << "  ";
    const double f = Median(painted), p = Median(pss);
    if (base_frame < 0) {
      base_frame = f;
      base_pss = p;
    }
    std::printf("%-48s %7.0f %9.0f %8.0f %9.0f %10.0f %8.1f %7.1f  %s (painted x%.2f, PSS x%.2f of the default)\n",
                s.name, Median(started), Median(window), Median(call), Median(frame), f, p, Median(ui),
                parts.str().c_str(), f / base_frame, p / base_pss);
    std::fflush(stdout);
    ++index;
  }
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "--probe") {
    return Probe(std::stoi(args[1]), std::stoi(args[2]), args.size() > 3 ? args[3] : "");
  }
  const int runs = args.empty() ? 10 : std::max(1, std::atoi(args[0].c_str()));
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  return Measure(self, runs);
}
