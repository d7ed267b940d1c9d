/*
 * Builds an App by wiring its services together, and starts the process-wide backup work beside
 * it. The constructor creates the services in dependency order, so that later ones can refer to
 * earlier ones, and ends with the web server and the AppServices bundle that the routes use.
 * create_app then registers the routes and lets the first App start the scheduler. BackgroundTasks
 * is shared between Apps and owns the sweep gate and the scheduler, so it must outlive each App
 * given to it. Serving is bind, then listen.
 */
#include "app/app.h"

#include <iostream>

#include "accounts/clinic_switcher.h"
#include "accounts/shared_rate_limiter.h"
#include "routes/admin_routes.h"
#include "routes/auth_routes.h"
#include "routes/medico_routes.h"
#include "routes/turnero_routes.h"
#include "shell/owner_only.h"
#include "shell/template_filters.h"

namespace orvalis {
namespace {

// A filter that formats what its section draws.
std::function<std::string(std::string_view)> filter(
    std::string (*format)(std::optional<std::string_view>)) {
  // Only the function pointer is captured, by value, so the filter can outlive this call. The text
  // is passed on as a filled optional; the formatter's case for no value does not arise here.
  return [format](std::string_view text) { return format(text); };
}

}  // namespace

void register_display_filters(Templates& templates) {
  templates.set_filter("fecha_corta", filter(&formatear_fecha_corta));
  templates.set_filter("hora_corta", filter(&formatear_hora_corta));
}

// Decides both the sweep gate and the request limiter, so an installation either coordinates the
// two through PostgreSQL or keeps both within the process. A PostgreSQL setting without a DSN
// counts as not shared.
bool shares_postgresql(const Config& config) {
  return config.is_postgresql() && !config.POSTGRES_DSN.empty();
}

// The first call chooses the gate and later calls return the same one, whatever configuration they
// pass. If creating the gate throws, call_once stays open and the next call tries again. The
// reference is valid as long as this object.
SweepGate& BackgroundTasks::sweep_gate_for(const Config& config) {
  std::call_once(gate_chosen_, [&] {
    if (shares_postgresql(config)) {
      sweep_gate_ = std::make_unique<PostgresSweepGate>(config.POSTGRES_DSN);
    } else {
      sweep_gate_ = std::make_unique<ProcessSweepGate>();
    }
  });
  return *sweep_gate_;
}

// The lock is held for the whole sweep, so calls made at the same time run one after another.
// Before a scheduler has been kept, this does nothing.
void BackgroundTasks::sweep_backups_now() {
  std::lock_guard<std::mutex> lock(scheduler_mutex_);
  if (backup_scheduler_) backup_scheduler_->sweep_now();
}

// The atomic exchange lets exactly one caller through, even when several Apps are created at once.
// The flag is set before `start` runs and stays set if it throws. True means that this call was
// the first, even with an empty `start`.
bool BackgroundTasks::start_backup_thread_once(const std::function<void()>& start) {
  bool expected = false;
  if (!backup_thread_started_.compare_exchange_strong(expected, true)) return false;
  if (start) start();
  return true;
}

// `config` is moved away in the initialiser list, so the body must read config_ instead.
App::App(Config config, BackgroundTasks& tasks)
    : config_(std::move(config)), tasks_(tasks), web_settings_(web_settings_from_config(config_)) {
#ifdef ORVALIS_BUILD_STATIC_DIR
  // A development build also serves the build's own static folder (the
  // vendored Bootstrap copied there by CMake).
  if (!config_.mode.installed) web_settings_.static_dirs.emplace_back(ORVALIS_BUILD_STATIC_DIR);
#endif
  // Before any service opens its files.
  tighten_data_dir(config_.DATA_DIR);
  // The logger and the sealer come first because the registry, the account store and the device
  // records take references to one or both.
  logger_ = std::make_unique<Logger>(std::cout);
  sealer_ = std::make_unique<SecretSealer>(config_.FERNET_KEY, config_.DATA_DIR);
  settings_ = std::make_unique<SettingsStore>(config_.DATA_DIR);
  tenant_registry_ = std::make_unique<TenantRegistry>(config_, *sealer_);
  // Creates and migrates the account store; a failure stops start-up.
  auth_service_ = std::make_unique<AuthService>(config_, *sealer_, *logger_);
  devices_ = std::make_unique<DeviceRecords>(config_, *sealer_, *logger_);
  rpi_manager_ = std::make_unique<RPiManager>(config_, *logger_, std::nullopt, std::nullopt,
                                              RPiManagerOptions{config_.RPI_SSH_PORT});
  device_administration_ =
      std::make_unique<DeviceAdministration>(config_, *devices_, *tenant_registry_, *rpi_manager_);
  vpn_enrolment_ =
      std::make_unique<VpnEnrolment>(config_, *tenant_registry_, *rpi_manager_, *logger_);
  http_client_ = std::make_unique<HttpClient>();
  central_login_ =
      std::make_unique<CentralLogin>(*http_client_, config_.CENTRAL_SERVER_URL, *logger_);
  central_client_ =
      std::make_unique<CentralClient>(*http_client_, config_.CENTRAL_SERVER_URL, *logger_);
  clinical_db_ = std::make_unique<ClinicalDb>(config_);
  patients_ = std::make_unique<PatientRecords>(*clinical_db_);
  appointments_ = std::make_unique<AppointmentRecords>(*clinical_db_);
  documents_ = std::make_unique<DocumentService>(
      pdf::DocumentFolder(pdf::DocumentFolder::default_path()), *logger_);
  // Done while no server exists yet, so no request of this App can be creating a document at the
  // same time.
  documents_->remove_leftovers();
  waiting_room_ = std::make_unique<WaitingRoomFeed>(*tenant_registry_, *appointments_,
                                                    leer_nombres_abreviados(config_, *settings_));
  update_checker_ = std::make_unique<UpdateChecker>(*http_client_, config_.CENTRAL_SERVER_URL,
                                                    config_.APP_VERSION, config_.UPDATE_CHECK_REPO);
  dashboard_figures_ = std::make_unique<DashboardFigures>(*clinical_db_);
  cloud_backup_ = std::make_unique<CloudBackup>(*settings_, *tenant_registry_, *http_client_,
                                                config_.CENTRAL_SERVER_URL);
  // The gate comes from tasks_, the same one that create_app gives the scheduler, so backups run
  // from this service and automatic ones meet at one gate.
  backup_service_ =
      std::make_unique<BackupService>(config_, *settings_, *tenant_registry_, *cloud_backup_,
                                      tasks_.sweep_gate_for(config_), *logger_);
  templates_ = std::make_unique<Templates>(config_.templates_dir());
  register_display_filters(*templates_);
  // With a shared database the limits hold across servers; otherwise each process counts its own
  // hits.
  if (shares_postgresql(config_)) {
    limiter_ = std::make_unique<SharedRateLimiter>(config_.POSTGRES_DSN, *logger_);
  } else {
    limiter_ = std::make_unique<RateLimiter>();
  }
  sessions_ =
      std::make_unique<SessionCodec>(web_settings_.secret_key, web_settings_.session_lifetime);
  // Must exist before the login manager, which receives a plain pointer to it and does not own it.
  sign_outs_ = std::make_unique<SignOutStore>(*auth_service_);
  login_manager_ = std::make_unique<LoginManager>(web_settings_, sign_outs_.get());
  router_ = std::make_unique<Router>();
  navigation_ = std::make_unique<Navigation>();
  // Read and compressed once here; no request touches the folder.
  static_files_ = std::make_unique<StaticFiles>(web_settings_.static_dirs);
  web_services_ =
      std::make_unique<WebServices>(WebServices{web_settings_, *router_, *templates_, *sessions_,
                                                *login_manager_, page_values_, *static_files_});
  server_ = std::make_unique<WebServer>(*web_services_, *limiter_);
  // The values are matched to the fields of AppServices by position, so a new service must be
  // inserted here at the place where the struct declares it. Each pointer is dereferenced, so all
  // of these services must already have been created.
  services_ = std::make_unique<AppServices>(AppServices{config_,
                                                        *logger_,
                                                        *sealer_,
                                                        *settings_,
                                                        *login_manager_,
                                                        *navigation_,
                                                        *tenant_registry_,
                                                        *auth_service_,
                                                        *devices_,
                                                        *clinical_db_,
                                                        *patients_,
                                                        *appointments_,
                                                        *documents_,
                                                        *http_client_,
                                                        *central_login_,
                                                        *central_client_,
                                                        *waiting_room_,
                                                        *update_checker_,
                                                        *dashboard_figures_,
                                                        *backup_service_,
                                                        *rpi_manager_,
                                                        *device_administration_,
                                                        *vpn_enrolment_,
                                                        *templates_});
  // The base layout's menu and clinic switcher.
  page_values_.push_back(navigation_->page_values());
  // The router has no page routes yet at this point; create_app registers them after the
  // constructor returns.
  page_values_.push_back(clinic_switcher_page_values(*auth_service_, *router_));
}

App::~App() {
  // Requests in flight use every service: the server goes first.
  if (server_) server_->stop();
  server_.reset();
}

// The list grows without a lock, so call this before listen() starts serving requests.
void App::add_page_values(PageValuesProvider provider) {
  page_values_.push_back(std::move(provider));
}

int App::bind(const std::string& host, int port) { return server_->bind(host, port); }

bool App::listen() { return server_->listen(); }

// A negative result from bind means failure, and listen is then not tried.
bool App::serve(const std::string& host, int port) {
  if (bind(host, port) < 0) return false;
  return listen();
}

void App::stop() { server_->stop(); }

bool App::wait_until_listening(std::chrono::milliseconds timeout) {
  return server_->wait_until_bound(timeout);
}

// The routes are registered before the App is handed out, so the caller cannot start serving
// without them. Only the admin group gets a path prefix; the other groups pass just their name.
std::unique_ptr<App> create_app(Config config, BackgroundTasks& tasks) {
  auto app = std::make_unique<App>(std::move(config), tasks);
  Router& router = app->router();
  AppServices& services = app->services();
  register_auth_routes(router.group("auth"), services);
  register_admin_routes(router.group("admin", "/admin"), services);
  register_turnero_routes(router.group("turnero"), services);
  register_medico_routes(router.group("medico"), services);
  // Only the first App of a process starts the automatic backups; the
  // thread owns its own services, so it outlives this App if need be.
  tasks.start_backup_thread_once([&] {
    // The lambda runs inside start_backup_thread_once, before this function returns, so capturing
    // `app` by reference is valid. The scheduler is handed to tasks rather than to the App, which
    // is what lets it outlive the App.
    tasks.keep_backup_scheduler(
        std::make_unique<BackupScheduler>(app->config(), tasks.sweep_gate_for(app->config()),
                                          std::cout, BackupSchedule::from_config(app->config())));
  });
  return app;
}

}  // namespace orvalis
