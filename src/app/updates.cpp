// Self-update: the four bound operations over update::Updater, and the build's update settings.
//
// The manifest URL, the download base, the website URL and the release signing key are build settings. The
// two addresses may be replaced at run time through TALVIN_UPDATE_MANIFEST_URL and
// TALVIN_UPDATE_DOWNLOAD_BASE (tests point them at servers on loopback): what gets installed is decided by
// the signing key alone, which only the build sets.
#include <cstdlib>

#include "app/app.hpp"
#include "store/local_db.hpp"

namespace talvin::app {

#ifndef TALVIN_UPDATE_MANIFEST_URL
#define TALVIN_UPDATE_MANIFEST_URL ""
#endif
#ifndef TALVIN_UPDATE_DOWNLOAD_BASE
#define TALVIN_UPDATE_DOWNLOAD_BASE ""
#endif
#ifndef TALVIN_WEBSITE_URL
#define TALVIN_WEBSITE_URL ""
#endif
#ifndef TALVIN_UPDATE_PUBLIC_KEY
#define TALVIN_UPDATE_PUBLIC_KEY ""
#endif

namespace {

std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

update::UpdaterConfig App::BuildUpdateConfig() {
  update::UpdaterConfig c;
  c.version = Version;
  c.manifest_url = EnvOr("TALVIN_UPDATE_MANIFEST_URL", TALVIN_UPDATE_MANIFEST_URL);
  c.download_base = EnvOr("TALVIN_UPDATE_DOWNLOAD_BASE", TALVIN_UPDATE_DOWNLOAD_BASE);
  c.website_url = TALVIN_WEBSITE_URL;
  c.public_key = TALVIN_UPDATE_PUBLIC_KEY;
  c.log_path = store::DataDir() + "/talvin-updater.log";
  return c;
}

update::UpdateInfo App::CheckForUpdates() {
  WaitUntilStarted();
  return updater_->CheckForUpdates();
}

base::Status App::PrepareUpdate() {
  WaitUntilStarted();
  return updater_->PrepareUpdate();
}

base::Status App::ApplyUpdate() {
  WaitUntilStarted();
  return updater_->ApplyUpdate([this] {
    if (ctx != nullptr) ctx->Quit();
  });
}

update::UpdateDebugInfo App::GetUpdateDebugInfo() {
  WaitUntilStarted();
  return updater_->GetUpdateDebugInfo();
}

}  // namespace talvin::app
