/*
 * Turns a failure into one ResponseError value that is then logged and given its HTTP status.
 * Choose fills a local copy; Log and HTTPStatus only read what they are handed.
 */
#include "service/answer/answer.h"

#include "errors/format.h"
#include "logger/logger.h"

namespace velqor::service::answer {

errors::ResponseError Choose(const Error& err, std::optional<int64_t> status) {
  errors::ResponseError ae;
  // The pointer comparison below accepts a ResponseError only when it is err's own object; one
  // found inside a wrapping error goes to the last branch as a bad request.
  if (!err) {
    ae = *errors::AsResponse(errors::ErrInternalServer());
  } else if (const errors::ResponseError* re = errors::AsResponse(err);
             re != nullptr && err.impl() == re) {
    ae = *re;
  } else {
    ae = *errors::AsResponse(errors::ErrBadRequest());
    ae.ERR = err;
    ae.Message = err.Text();
  }
  if (status) ae.StatusCode = *status;
  if (ae.Message.empty() && ae.ERR) ae.Message = ae.ERR.Text();
  return ae;
}

void Log(const Context& ctx, const errors::ResponseError& answer) {
  if (!answer.ERR) return;
  if (answer.StatusCode >= 500) {
    logger::WithContext(logger::NewErrorContext(ctx, errors::WithStack(answer.ERR)))
        .Errorf(kServerFailureLog);
  } else if (answer.StatusCode >= 400) {
    logger::WithContext(logger::NewErrorContext(ctx, answer.ERR)).Errorf(kClientFailureLog);
  }
}

int HTTPStatus(const errors::ResponseError& answer) {
  return answer.StatusCode > 0 ? static_cast<int>(answer.StatusCode) : 500;
}

}  // namespace velqor::service::answer
