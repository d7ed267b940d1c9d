// The program on a full file system: a small tmpfs holds the data folder
// and is filled to the last byte. Needs permission to mount (root in the
// test container); skipped where mounting is refused.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "support/signed_in.h"
#include "support/test_server.h"

namespace orvalis::testing {
namespace {

// A tmpfs of `size` mounted on a fresh folder, unmounted on destruction.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const char* size) {
    const std::string options = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return dir_.path(); }

  // Writes one file until the file system refuses another byte.
  void fill() {
    std::FILE* f = std::fopen((dir_.path() / "relleno").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
    std::FILE* probe = std::fopen((dir_.path() / "relleno").c_str(), "ab");
    ASSERT_NE(probe, nullptr);
    std::setvbuf(probe, nullptr, _IONBF, 0);
    while (std::fputc('x', probe) != EOF) {
    }
    std::fclose(probe);
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string error_;
};

TEST(FullDiskTest, PatientListAndSearchAnswerAndSavesFailWithTheirMessage) {
  SmallFileSystem fs("4m");
  if (!fs.mounted()) GTEST_SKIP() << "no se puede montar un tmpfs: " << fs.error();
  auto server = std::make_unique<TestServer>(
      [](App&) {}, std::map<std::string, std::string>{{"ORVALIS_DATA_DIR", fs.path().string()}});
  HttpClient doctora = server->client();
  sign_in_as(doctora, server->app(), "ana@clinica.test", "medico");
  ASSERT_EQ(doctora.post_form("/pacientes/nuevo", {{"nombre", "Rosa Paz"}}).status, 302);
  // Restarted, as after a power cut: nothing is open, no index files left.
  server.reset();
  server = std::make_unique<TestServer>(
      [](App&) {}, std::map<std::string, std::string>{{"ORVALIS_DATA_DIR", fs.path().string()}});
  doctora = server->client();
  sign_in_as(doctora, server->app(), "ana@clinica.test", "medico");
  fs.fill();

  for (const char* path : {"/pacientes", "/api/pacientes/buscar?q=Rosa", "/paciente/Rosa%20Paz"}) {
    const HttpResponse res = doctora.get(path);
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_NE(res.body.find("Rosa Paz"), std::string::npos) << path;
  }
  const HttpResponse saved =
      doctora.post_form("/pacientes/nuevo", {{"nombre", "Eva Ruiz"}, {"contacto", "555"}});
  EXPECT_EQ(saved.status, 200);
  EXPECT_NE(saved.body.find("Error al registrar paciente: "), std::string::npos);
  EXPECT_NE(saved.body.find("value=\"555\""), std::string::npos);
}

}  // namespace
}  // namespace orvalis::testing
