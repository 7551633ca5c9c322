/*
 * HTTP access to remote disk files: the library's error codes and their texts.
 */
#pragma once

enum HttpError : int {
  HTTP_ERROR_SUCCESS = 0,
  HTTP_ERROR_NOTINITED = 1,
  HTTP_ERROR_CONNECT = 2,
  HTTP_ERROR_FILE_NOT_FOUND = 3,
  HTTP_ERROR_INVAL = 4,
  HTTP_ERROR_IO = 5,
  HTTP_ERROR_ASOCK = 6,
  HTTP_ERROR_CORRUPT_DATA = 7,
  HTTP_ERROR_ERROR_RESPONSE = 8,
  HTTP_ERROR_IO_TIMEOUT = 9,
  HTTP_ERROR_DISCONNECTED = 10,
  HTTP_ERROR_GENERIC = 11,
};

/* The code's text with its message id ("@&!*@*@(msg.http.<id>)..."), static. An unknown code
 * logs a warning and gives the "unknown" text. */
const char *Http_Err2MsgString(int code);
/* The same text without the message id. */
const char *Http_Err2String(int code);
