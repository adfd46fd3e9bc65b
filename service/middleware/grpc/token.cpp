#include "service/middleware/grpc/token.h"

#include "errors/format.h"
#include "logger/logger.h"
#include "service/middleware/grpc/transport.h"

namespace velqor::middleware::grpc {

UnaryMiddleware TokenMiddleware(std::shared_ptr<TokenAuther> auther, std::string root_user,
                                std::vector<SkipperFunc> skippers) {
  return [auther = std::move(auther), root_user = std::move(root_user),
          skippers = std::move(skippers)](UnaryHandler next) -> UnaryHandler {
    return [auther, root_user, skippers, next = std::move(next)](const Context& ctx,
                                                                 UnaryCall& call) -> Error {
      if (SkipHandler(ctx, skippers)) return next(ctx, call);
      Result<MetaData> md = GetMetaData(ctx);
      if (!md.ok()) return md.error();
      if (md->Token.empty()) return errors::New(kNoTokenText);
      // The token itself never goes to a log.
      logger::WithContext(ctx).Debugf("Token认证: peerAddr=%s,method=%s,projectId=%s",
                                      GetPeerAddr(ctx), GetMethod(ctx), md->ProjectId);
      Result<TokenClaims> claims = auther->ParseUserID(ctx, md->Token);
      if (!claims.ok()) return claims.error();
      if (claims->TokenType == kTokenTypeSpm) {
        Result<std::string> token =
            auther->GenerateToken(ctx, kTokenTypeProject, md->ProjectId, root_user);
        if (!token.ok()) return token.error();
        Metadata only{{kMetaProject, md->ProjectId}, {kMetaAuthorization, *token}};
        return next(ctx.WithIncomingMetadata(std::move(only)), call);
      }
      if (claims->TokenType == kTokenTypeProject) {
        if (md->ProjectId.empty()) return errors::New(kNoProjectText);
        if (md->ProjectId != claims->ProjectId) return errors::New(kProjectMismatchText);
        return next(ctx, call);
      }
      return errors::New(kUnknownTokenTypeText);
    };
  };
}

}  // namespace velqor::middleware::grpc
