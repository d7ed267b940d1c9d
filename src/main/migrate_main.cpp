// orvalis-migrate: copies a desktop installation's clinic into the clinic's
// PostgreSQL database on a hosted server (src/migration/clinic_migration.h
// has the rules). Exit status: 0 when everything was copied and the counts
// match, 1 when the migration was refused or failed, 2 for a wrong command
// line.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "data/db_backend.h"
#include "migration/clinic_migration.h"
#include "shell/owner_only.h"

namespace {

using orvalis::MigrationOptions;

// Printed for --help and after a command line that leer_opciones rejects. What it promises about
// repeated runs, --merge and row numbers is carried out by migrate_clinic, so a change of those
// rules has to be made in both places.
constexpr char kAyuda[] =
    R"(uso: orvalis-migrate --from CARPETA --to URI [--clinica ID] [--merge] [--uploads CARPETA]

Copia la base clínica de una instalación de escritorio a la base PostgreSQL
de la clínica en el servidor: pacientes, consultas con todos sus datos,
turnos, el registro de descargas y la lista de estudios de cada consulta,
con los archivos de los estudios.

  --from CARPETA     carpeta de datos de la instalación de escritorio (la que
                     tiene historia_clinica.db); no se modifica
  --to URI           base PostgreSQL de la clínica, por ejemplo
                     postgresql://usuario@servidor/clinica (la contraseña,
                     mejor en ~/.pgpass o en PGPASSWORD)
  --clinica ID       copia la base propia de esa clínica (data/tenant_ID.db)
                     en lugar de la base principal
  --merge            acepta un destino que ya tiene otros datos y agrega
                     los de este origen
  --uploads CARPETA  carpeta de archivos subidos del servidor (la carpeta
                     uploads de su carpeta de datos); los estudios van a su
                     subcarpeta estudios. Sin esta opción: la carpeta uploads
                     de ORVALIS_DATA_DIR, si está definida

Se puede ejecutar más de una vez: lo que ya se copió no se copia de nuevo.
Cada fila copiada queda anotada en la tabla migracion_filas del destino con
su origen (la instalación, reconocida por una huella de su archivo
.secret_key, y la clínica) y su número en el origen; una fila ya anotada se
saltea, aunque la carpeta se haya copiado a otro lugar. Si el destino estaba
vacío, las filas conservan sus números; si ya tenía otros datos (--merge),
reciben números nuevos y el registro de descargas se traduce a ellos.

Un destino que tiene datos que no vienen de este origen se rechaza sin
tocarlo, salvo con --merge. Cada tabla se copia en una transacción; al final
se comprueba que el destino tenga todas las filas del origen.
)";

// The caller picks the stream: standard output when help was asked for, standard error after a
// mistake.
void uso(std::ostream& out) { out << kAyuda; }

// Parses the command line; nullopt after printing why (or the help).
std::optional<MigrationOptions> leer_opciones(int argc, char** argv, bool& ayuda) {
  MigrationOptions o;
  // Records that --from was given, since o.desde is a path filled in only by that option. For --to
  // the empty string serves as the sign that it is missing.
  bool hay_desde = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::optional<std::string> valor;
    // Splits at the first "=" only, so "--to=base?a=b" gives the option "--to" and the value
    // "base?a=b". Arguments that do not start with "--" are left whole.
    if (const auto igual = arg.find('=');
        arg.starts_with("--") && igual != std::string_view::npos) {
      valor = std::string(arg.substr(igual + 1));
      arg = arg.substr(0, igual);
    }
    // Returns the value written after "=", or else consumes the next argument. Advancing i makes
    // the loop skip that argument: for "--from datos" i goes from 1 to 2. It must therefore be
    // called once per option at most.
    const auto tomar = [&]() -> std::optional<std::string> {
      if (valor) return valor;
      if (i + 1 < argc) return std::string(argv[++i]);
      std::cerr << "Falta el valor de " << arg << "\n";
      return std::nullopt;
    };
    if (arg == "-h" || arg == "--help") {
      // Tells main that the nullopt which follows is a request for help and not an error.
      ayuda = true;
      return std::nullopt;
    } else if (arg == "--merge" && !valor) {
      // The option takes no value: "--merge=x" does not enter this branch and is reported as
      // unknown.
      o.merge = true;
    } else if (arg == "--from" || arg == "--to" || arg == "--clinica" || arg == "--uploads") {
      const auto v = tomar();
      if (!v) return std::nullopt;
      // Catches both "--to=" and an empty argument after "--to", so an unset shell variable is
      // reported here and not taken as a value.
      if (v->empty()) {
        std::cerr << "El valor de " << arg << " está vacío\n";
        return std::nullopt;
      }
      if (arg == "--from") {
        o.desde = *v;
        hay_desde = true;
      } else if (arg == "--to") {
        o.hacia = *v;
      } else if (arg == "--clinica") {
        o.clinica_id = *v;
      } else {
        o.uploads = std::filesystem::path(*v);
      }
    } else {
      // tomar has not run on this path, so argv[i] is still the option itself, printed in full
      // with any "=value" part.
      std::cerr << "Opción desconocida: " << argv[i] << "\n";
      return std::nullopt;
    }
  }
  // Tested after the loop because the options may come in any order.
  if (!hay_desde || o.hacia.empty()) {
    std::cerr << "Faltan --from y --to\n";
    return std::nullopt;
  }
  // A folder given with --uploads wins over the environment. When neither exists the value stays
  // empty, and migrate_clinic refuses that only if the source's records list studies.
  if (!o.uploads) {
    // Where a hosted server started with this environment keeps its
    // uploads (its data directory's `uploads`).
    if (const char* d = std::getenv("ORVALIS_DATA_DIR"); d != nullptr && *d != '\0') {
      o.uploads = std::filesystem::path(d) / "uploads";
    }
  }
  return o;
}

// Prints one line per table, then the studies, warnings and errors. Warnings go to standard output
// with the report and errors to standard error, so they can be separated by redirection.
void imprimir(const orvalis::MigrationReport& r) {
  std::cout << "Resultado:\n";
  for (const orvalis::TablaMigrada& t : r.tablas) {
    // Whether the rows kept their numbers is told only when this run copied some; a run that finds
    // everything in place has nothing to say about it.
    std::cout << "  " << t.tabla << ": " << t.en_origen << " en el origen, " << t.copiadas
              << " copiadas ahora, " << t.ya_estaban << " ya copiadas antes"
              << (t.copiadas > 0
                      ? (t.numeros_propios ? " (con sus números)" : " (con números nuevos)")
                      : "")
              << "; " << t.en_destino << " en el destino\n";
  }
  const orvalis::EstudiosMigrados& e = r.estudios;
  std::cout << "  estudios: " << e.listados << " listados, " << e.copiados << " copiados ahora, "
            << e.ya_estaban << " ya estaban";
  // The problem counts are shown only when they are above zero, so a plain run prints just listed,
  // copied and already present.
  if (e.faltan_en_origen > 0) std::cout << ", " << e.faltan_en_origen << " faltan en el origen";
  if (e.nombres_invalidos > 0) std::cout << ", " << e.nombres_invalidos << " con nombre inválido";
  if (e.no_son_archivos > 0) std::cout << ", " << e.no_son_archivos << " no son archivos comunes";
  if (e.en_conflicto > 0) std::cout << ", " << e.en_conflicto << " en conflicto";
  std::cout << "\n";
  for (const std::string& a : r.avisos) std::cout << "Aviso: " << a << "\n";
  for (const std::string& e2 : r.errores) std::cerr << "Error: " << e2 << "\n";
  // The same test decides the exit status in main, so this line and status 0 go together.
  if (r.ok()) {
    std::cout << "Recuentos comprobados: el destino tiene todas las filas del origen.\n";
  }
}

}  // namespace

// Turns the outcome into the exit status: 0 or 2 when no options come back, otherwise 0 or 1 from
// the report, and 1 for an exception.
int main(int argc, char** argv) {
  // The snapshot and the copied studies are clinical records: owner only.
  orvalis::create_files_owner_only();
  bool ayuda = false;
  const auto opciones = leer_opciones(argc, argv, ayuda);
  if (!opciones) {
    uso(ayuda ? std::cout : std::cerr);
    return ayuda ? 0 : 2;
  }
  try {
    // The second argument is true only when standard output is a terminal, not a pipe or a file.
    orvalis::MigrationProgress progreso(std::cout, ::isatty(STDOUT_FILENO) == 1);
    std::cout << "Migrando desde " << opciones->desde.string()
              << (opciones->clinica_id ? " (clínica " + *opciones->clinica_id + ")"
                                       : std::string(" (base principal)"))
              << std::endl;
    // If this throws, no report is printed, but tables committed before the failure stay in the
    // target and a later run goes on from there.
    const orvalis::MigrationReport r = orvalis::migrate_clinic(*opciones, progreso);
    std::cout << "Origen: " << r.archivo_origen << "\nDestino: " << r.destino << "\n";
    imprimir(r);
    return r.ok() ? 0 : 1;
  } catch (const orvalis::MigrationError& e) {
    std::cerr << "Error: " << e.what() << "\n";
  } catch (const orvalis::DbError& e) {
    std::cerr << "Error de base de datos: " << e.what() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
  }
  // Reached only after one of the catch blocks has printed its message.
  return 1;
}
