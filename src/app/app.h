// The composition root: one App owns the configuration and every
// process-wide service, builds the web application and serves it.
//
//   BackgroundTasks tasks;                 // one per process, outlives Apps
//   auto app = create_app(load_config(), tasks);
//   int port = app->bind("127.0.0.1", 5001);   // -1: address in use
//   app->listen();                         // blocks until app->stop()
//
// Members are created in dependency order and destroyed in reverse; each
// service gets references to what it uses. Routes may be added through
// router() until listen() starts. bind/listen/stop/wait_until_listening may
// be called from different threads (the desktop launcher serves on a
// background thread and stops from the window's).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "accounts/auth_service.h"
#include "accounts/sign_out_store.h"
#include "backups/backup_scheduler.h"
#include "backups/backup_service.h"
#include "backups/cloud_backup.h"
#include "backups/postgres_sweep_gate.h"
#include "backups/sweep_gate.h"
#include "clinical/appointment_records.h"
#include "clinical/document_service.h"
#include "clinical/patient_records.h"
#include "clinical/waiting_room_feed.h"
#include "data/clinical_db.h"
#include "data/tenant_registry.h"
#include "devices/device_administration.h"
#include "devices/device_records.h"
#include "devices/rpi_manager.h"
#include "devices/vpn_enrolment.h"
#include "routes/app_services.h"
#include "routes/navigation.h"
#include "shell/config.h"
#include "shell/crypto_utils.h"
#include "shell/logger.h"
#include "shell/settings.h"
#include "web/auth.h"
#include "web/rate_limiter.h"
#include "web/request_context.h"
#include "web/router.h"
#include "web/server.h"
#include "web/session.h"
#include "web/static_files.h"
#include "web/templates.h"
#include "web/web_settings.h"

namespace orvalis {

// Process-level work started at most once per process, however many Apps
// are built: the automatic backup thread. The program's entry point owns
// one and passes it to create_app; a second create_app with the same
// object starts nothing. Thread-safe.
//
// An installation whose main database is PostgreSQL (DATABASE_BACKEND
// postgresql with a POSTGRES_DSN) may run several servers on it, behind one
// proxy: it gets the shared forms of what is otherwise per process, the
// sweep gate across processes here and the request limits in PostgreSQL
// (App). Every other installation keeps both in the process.
class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Runs `start` only the first time it is called on this object; returns
  // whether it ran. Whatever `start` launches must own (or outlive) what it
  // uses, since it may outlive the App that started it.
  bool start_backup_thread_once(const std::function<void()>& start);
  bool backup_thread_started() const { return backup_thread_started_.load(); }

  // Serialises every backup sweep and restore of the process (the thread's
  // and every App's), and of the installation's other servers too when
  // `config` is one that shares PostgreSQL (PostgresSweepGate on its
  // POSTGRES_DSN). The first call decides for the object's lifetime.
  SweepGate& sweep_gate_for(const Config& config);
  // Starts the backup thread's next sweep now (an operator's signal); does
  // nothing before the thread is started.
  void sweep_backups_now();
  // Keeps the backup thread until this object is destroyed, which stops it.
  void keep_backup_scheduler(std::unique_ptr<BackupScheduler> scheduler) {
    std::lock_guard<std::mutex> lock(scheduler_mutex_);
    backup_scheduler_ = std::move(scheduler);
  }

 private:
  std::atomic<bool> backup_thread_started_{false};
  std::once_flag gate_chosen_;
  std::unique_ptr<SweepGate> sweep_gate_;
  std::mutex scheduler_mutex_;
  std::unique_ptr<BackupScheduler> backup_scheduler_;  // after the gate it uses
};

// Registers the display helpers on `templates` as section lambdas around
// the value to format:
//   {{#fecha_corta}}{{fecha}}{{/fecha_corta}}  ->  07/03/2024
//   {{#hora_corta}}{{hora}}{{/hora_corta}}     ->  09:05
// The inner value is escaped as usual before it is formatted. Start-up only.
void register_display_filters(Templates& templates);

class App {
 public:
  // Use create_app.
  App(Config config, BackgroundTasks& tasks);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Config& config() const { return config_; }
  Logger& logger() { return *logger_; }
  SecretSealer& sealer() { return *sealer_; }
  SettingsStore& settings() { return *settings_; }
  TenantRegistry& tenant_registry() { return *tenant_registry_; }
  AuthService& auth_service() { return *auth_service_; }
  const HttpClient& http_client() const { return *http_client_; }
  const CentralClient& central_client() const { return *central_client_; }
  const ClinicalDb& clinical_db() const { return *clinical_db_; }
  const PatientRecords& patients() const { return *patients_; }
  const AppointmentRecords& appointments() const { return *appointments_; }
  DocumentService& documents() { return *documents_; }
  const DeviceRecords& devices() const { return *devices_; }
  const WaitingRoomFeed& waiting_room() const { return *waiting_room_; }
  BackupService& backup_service() { return *backup_service_; }
  const RPiManager& rpi_manager() const { return *rpi_manager_; }
  const WebSettings& web_settings() const { return web_settings_; }
  Templates& templates() { return *templates_; }
  RequestLimiter& limiter() { return *limiter_; }
  const SessionCodec& sessions() const { return *sessions_; }
  const LoginManager& login_manager() const { return *login_manager_; }
  Router& router() { return *router_; }
  WebServer& server() { return *server_; }
  AppServices& services() { return *services_; }
  // Adds values to every rendered page; start-up only.
  void add_page_values(PageValuesProvider provider);

  // Binds host:port (0: a free port); returns the port, or -1 when the
  // address cannot be bound. Connections queue in the kernel from here on.
  [[nodiscard]] int bind(const std::string& host, int port);
  // Serves until stop(); false when bind() did not succeed.
  bool listen();
  // bind + listen.
  [[nodiscard]] bool serve(const std::string& host, int port);
  // Ends listen() from any thread; also before listen() started.
  void stop();
  // True once bind() succeeded, false after `timeout`.
  bool wait_until_listening(std::chrono::milliseconds timeout);
  int port() const { return server_->port(); }

 private:
  friend std::unique_ptr<App> create_app(Config config, BackgroundTasks& tasks);

  Config config_;
  BackgroundTasks& tasks_;
  WebSettings web_settings_;
  std::unique_ptr<Logger> logger_;
  std::unique_ptr<SecretSealer> sealer_;
  std::unique_ptr<SettingsStore> settings_;
  std::unique_ptr<TenantRegistry> tenant_registry_;
  std::unique_ptr<AuthService> auth_service_;
  std::unique_ptr<DeviceRecords> devices_;
  std::unique_ptr<RPiManager> rpi_manager_;
  std::unique_ptr<DeviceAdministration> device_administration_;
  std::unique_ptr<VpnEnrolment> vpn_enrolment_;
  std::unique_ptr<HttpClient> http_client_;
  std::unique_ptr<CentralLogin> central_login_;
  std::unique_ptr<CentralClient> central_client_;
  std::unique_ptr<ClinicalDb> clinical_db_;
  std::unique_ptr<PatientRecords> patients_;
  std::unique_ptr<AppointmentRecords> appointments_;
  std::unique_ptr<DocumentService> documents_;
  std::unique_ptr<WaitingRoomFeed> waiting_room_;
  std::unique_ptr<UpdateChecker> update_checker_;
  std::unique_ptr<DashboardFigures> dashboard_figures_;
  std::unique_ptr<CloudBackup> cloud_backup_;
  std::unique_ptr<BackupService> backup_service_;
  std::unique_ptr<Templates> templates_;
  std::unique_ptr<StaticFiles> static_files_;
  std::unique_ptr<RequestLimiter> limiter_;
  std::unique_ptr<SessionCodec> sessions_;
  std::unique_ptr<SignOutStore> sign_outs_;
  std::unique_ptr<LoginManager> login_manager_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<Navigation> navigation_;
  std::vector<PageValuesProvider> page_values_;
  std::unique_ptr<WebServices> web_services_;
  std::unique_ptr<WebServer> server_;
  std::unique_ptr<AppServices> services_;
};

// True when `config` is an installation whose servers share its main
// PostgreSQL database (see BackgroundTasks).
bool shares_postgresql(const Config& config);

// Builds the web application for `config`: sessions and the sign-in
// manager under SECRET_KEY, the rate limiter (shared in PostgreSQL when
// shares_postgresql), the templates (parsed here)
// with the display helpers, the route groups
// auth, admin (/admin), turnero and medico in that order, and the backup
// thread through `tasks` (started once per process). Throws TemplateError
// when a template is malformed, std::invalid_argument for a malformed route.
std::unique_ptr<App> create_app(Config config, BackgroundTasks& tasks);

}  // namespace orvalis
