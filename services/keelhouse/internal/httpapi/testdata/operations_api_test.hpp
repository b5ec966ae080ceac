#pragma once
// The API over the real connector operations service: a key ring file and its cipher, the
// store's repository (optionally wrapped), the service with the test clock, and the
// collaboration service with the operations as its connector lifecycle. Shared by the
// connector OAuth, connector operations and commerce install database tests.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "libs/crypto/base64.hpp"
#include "services/keelhouse/internal/collaboration/connector_catalog.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/httpapi/testdata/api_test.hpp"
#include "services/keelhouse/internal/operations/keyring_cipher.hpp"
#include "services/keelhouse/internal/operations/service.hpp"
#include "services/keelhouse/internal/runtimeidentity/keyring.hpp"
#include "services/keelhouse/internal/store/connections.hpp"

namespace keelhouse::httpapi::apitest {

class OperationsApiTest : public ApiTest {
 protected:
  struct OperationsSetup {
    std::string dir_name;  // the fixture's directory under the test temp dir
    char key_byte = '\x07';
    operations::OAuthExchanger* exchanger = nullptr;
    std::vector<std::string> allowed_return_urls;
    std::map<std::string, std::string> provider_redirects;
    // The repository the service gets; null: the store's.
    std::function<operations::Repository*(store::OperationsRepository&)> repository;
    bool with_collaboration = true;
  };

  // Makes dir_ and the key ring; call first in Configure.
  void MakeKeyring(const OperationsSetup& setup) {
    dir_ = (std::filesystem::absolute(::testing::TempDir()) /
            (setup.dir_name + "_" + std::to_string(::getpid())))
               .lexically_normal()
               .string();
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ + "/keys", std::ios::trunc)
        << R"({"active_version":1,"keys":{"1":")"
        << qor::crypto::Base64Std(std::string(32, setup.key_byte)) << R"("}})";
    auto keyring = runtimeidentity::LoadAESGCMKeyring(dir_ + "/keys");
    ASSERT_TRUE(keyring) << keyring.error().Message();
    keyring_ = std::make_unique<runtimeidentity::AESGCMKeyring>(std::move(*keyring));
    cipher_ = std::make_unique<operations::KeyringCipher>(*keyring_);
  }

  // The repository, the service and (when asked) the collaboration service, set on the server.
  void BuildOperations(Server& server, const OperationsSetup& setup) {
    store_repo_ = std::make_unique<store::OperationsRepository>(*db_);
    operations::Repository* repository =
        setup.repository ? setup.repository(*store_repo_) : store_repo_.get();
    auto ops = operations::Service::NewService(repository, cipher_.get(), setup.exchanger,
                                               {.max_connections = 25,
                                                .oauth_ttl = std::chrono::minutes(10),
                                                .approval_ttl = std::chrono::hours(24),
                                                .allowed_return_urls = setup.allowed_return_urls,
                                                .provider_redirects = setup.provider_redirects,
                                                .clock = &clock_});
    ASSERT_TRUE(ops) << ops.error().Message();
    ops_ = std::move(*ops);
    if (setup.with_collaboration) {
      ASSERT_TRUE(collaboration::InitConnectorCatalog());
      collab_db_ = std::make_unique<collaboration::Postgres>(*pool_);
      auto collab = collaboration::Service::New(collab_db_.get(), {ops_.get()});
      ASSERT_TRUE(collab) << collab.error().Message();
      collab_ = std::move(*collab);
      server.WithCollaboration(*collab_);
    }
    server.WithOperations(*ops_);
  }

  void TearDown() override {
    ApiTest::TearDown();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::unique_ptr<runtimeidentity::AESGCMKeyring> keyring_;
  std::unique_ptr<operations::KeyringCipher> cipher_;
  std::unique_ptr<store::OperationsRepository> store_repo_;
  std::unique_ptr<operations::Service> ops_;
  std::unique_ptr<collaboration::Postgres> collab_db_;
  std::unique_ptr<collaboration::Service> collab_;
};

}  // namespace keelhouse::httpapi::apitest
