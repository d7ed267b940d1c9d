// What the route groups get from the App: references to the process-wide
// services. The App fills it once at start-up and outlives every request;
// new services are added here as references, in the App's dependency order.
#pragma once

#include "accounts/auth_service.h"
#include "accounts/central_client.h"
#include "accounts/central_login.h"
#include "admin/dashboard_figures.h"
#include "admin/update_checker.h"
#include "backups/backup_service.h"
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
#include "routes/navigation.h"
#include "shell/config.h"
#include "shell/crypto_utils.h"
#include "shell/http_client.h"
#include "shell/logger.h"
#include "shell/settings.h"
#include "web/auth.h"
#include "web/templates.h"

namespace orvalis {

struct AppServices {
  const Config& config;
  Logger& logger;
  SecretSealer& sealer;
  SettingsStore& settings;
  const LoginManager& login_manager;
  Navigation& navigation;  // the main menu; groups add their entries
  TenantRegistry& tenant_registry;
  AuthService& auth_service;
  const DeviceRecords& devices;               // the display devices of the account store
  const ClinicalDb& clinical_db;              // routing and schema of the clinical databases
  const PatientRecords& patients;             // patients, consultations, download log
  const AppointmentRecords& appointments;     // the appointment book
  const DocumentService& documents;           // the consultation and history PDFs
  const HttpClient& http_client;              // every outgoing HTTP call
  const CentralLogin& central_login;          // sign-in against the central server
  const CentralClient& central_client;        // the central server's user operations
  const WaitingRoomFeed& waiting_room;        // the waiting-room screens' feed
  const UpdateChecker& update_checker;        // whether a newer version is published
  const DashboardFigures& dashboard_figures;  // the dashboard's own figures
  BackupService& backup_service;              // backups: sweep, listing, restore
  const RPiManager& rpi_manager;              // the display devices over SSH
  const DeviceAdministration& device_administration;  // device record + registry entry
  const VpnEnrolment& vpn_enrolment;                  // the devices' VPN self-enrolment
  Templates& templates;  // the page templates; groups compile their long lists at start-up
};

}  // namespace orvalis
