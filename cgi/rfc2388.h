/* multipart/form-data request bodies (RFC 2388, RFC 7578): form fields go
 * under "Query.", uploaded files into temporary files owned by the CGI
 * record. */
#ifndef KEL_CGI_RFC2388_H
#define KEL_CGI_RFC2388_H

#include <stdio.h>

#include "cgi/cgi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the whole multipart body of the request, part by part, and stores
 * it: a plain field as "Query.NAME" (a repeated name also as the numbered
 * children "0", "1", ...), a file part as "Query.NAME" (the filename the
 * client sent), "Query.NAME.Type", "Query.NAME.FileHandle" and, when
 * "Config.Upload.Unlink" is 0, "Query.NAME.FileName", set with the
 * file's name only once the whole body has been read (until then, and
 * after an error, a kept file has no name on disk). Several files
 * under one name are numbered from the second on: the first one's keys
 * are copied to "Query.NAME.0", each later one gets "Query.NAME.1", ...
 * with the same keys, and "Query.NAME" holds the latest. A part whose name
 * ends in "FileHandle" or "FileName", whose keys would pass 255 bytes, or
 * that the tree refuses ("a..b", "x.") is consumed, logged and skipped;
 * its file is removed and the parse goes on; so is a later upload of a
 * name whose numbered keys ("Query.NAME.N.FileHandle") would pass 255
 * bytes. A file part without a name gets a file that no key names. Reads
 * "CGI.ContentLength" (absent: read to the end of the input; counted in
 * 64 bits) and "CGI.ContentType" (its "boundary" attribute).
 * Limits: a plain field's value may hold "Config.Upload.MaxFieldSize"
 * bytes (default 10 MiB, 10485760), one part's header block (line endings
 * and the line that ends it included) "Config.Upload.MaxHeaderSize" bytes
 * (default 65536), and the body "Config.Upload.MaxParts" parts (default
 * 1000); 0 or less lifts a limit. Files are not limited: they stream to
 * disk.
 * Errors: CGIRequestTooLarge "Form field %s exceeds
 * Config.Upload.MaxFieldSize (%d bytes)", "Header block of part %d exceeds
 * Config.Upload.MaxHeaderSize (%d bytes)", "Multipart body has more than
 * Config.Upload.MaxParts (%d) parts"; KERR_ASSERT "No content type
 * header?", "form-data encoding is not supported"; KERR_IO "POST Read Error:
 * read_cb returned %d" when the host's read callback fails,
 * "Short read on multipart input (%lld < %lld)" when the input ends before
 * the announced length, "Multipart body ends before its closing boundary"
 * when the body (read whole, or to the end of the input) lacks its closing
 * boundary line (one without a line ending at the very end still closes
 * it), "Unable to seek standard input" when a body read from a regular
 * file cannot be repositioned, "Short write on file %s upload %d < %d"
 * and "Unable to flush file %s upload" when the file cannot take the data;
 * CGIUploadCancelled "Upload Cancelled" when upload_progress_cb returns
 * non-zero; KERR_SYSTEM from open_upload; KERR_NOMEM. After an error the
 * parts completed before stay stored, the part being read stores nothing,
 * and every temporary file created so far is removed by cgi_destroy. */
KEL_API KELERR *parse_rfc2388(CGI *cgi);

/* Creates a temporary file "Config.Upload.TmpDir" (default "/var/tmp")
 * "/cgi_upload.XXXXXX", open for reading and writing, registers its handle
 * in upload_files and hands it out in *fpw (null on failure). With unlink_now
 * non-zero the file's name is removed at once; with 0 its path is kept in
 * upload_paths and the file is deleted by cgi_destroy. The record owns the
 * handle. Errors: KERR_SYSTEM "Unable to open temp file %s", "Unable to
 * fdopen file %s"; KERR_NOMEM. A failure leaves no file behind. */
KEL_API KELERR *open_upload(CGI *cgi, int unlink_now, FILE **fpw);

/* The open upload of the form field form_name ("Query.NAME.FileHandle"), or
 * with a null or empty name the body of a PUT request ("PUT.FileHandle");
 * null when there is none. The handle belongs to the record: read it, never
 * close it. It stands at the start of the file after cgi_parse. */
KEL_API FILE *cgi_filehandle(CGI *cgi, const char *form_name);

/* One upload, as cgi_upload_get hands it out. Every member is borrowed from
 * the record and stays valid until cgi_destroy: read fp, never close it. */
typedef struct _cgi_upload {
  FILE *fp;               /* the open file, at its start after cgi_parse */
  const char *file_name;  /* the file name the client sent ("" for none; for
                             a PUT body the request's path) */
  const char *type;       /* the content type the client sent, or null */
  long long size;         /* its size in bytes, -1 if it cannot be told */
  const char *path;       /* the temporary path when "Config.Upload.Unlink"
                             is 0, else null */
} CGI_UPLOAD;

/* The number of files uploaded under the form field name: 0 for a plain
 * field or a name the request lacks, 1 for one file, N for N files under
 * one name (<input type="file" multiple>), each counted once. A null or
 * empty name means the body of a PUT request (0 or 1). */
KEL_API int cgi_upload_count(CGI *cgi, const char *name);

/* Fills *up with upload i (from 0, in the order the client sent them) of
 * the form field name, or of the PUT body for a null or empty name, and
 * returns 0; returns -1, *up untouched, when there is no such upload. */
KEL_API int cgi_upload_get(CGI *cgi, const char *name, int i, CGI_UPLOAD *up);

/* Removes from dir the upload files that requests left behind: regular
 * files named "cgi_upload." and six letters or digits, owned by the
 * calling user, not modified for more than max_age seconds. A request's
 * own files are removed by cgi_destroy; only a program killed before it
 * (after cgi_parse, with "Config.Upload.Unlink" 0) leaves any. Links,
 * directories, other names and other users' files are never touched.
 * *removed (may be null) receives the count removed. A file that cannot
 * be removed is logged and passed over. Errors: KERR_ASSERT for a null dir
 * or a negative max_age; KERR_SYSTEM "Unable to open upload directory
 * %s". */
KEL_API KELERR *cgi_upload_sweep(const char *dir, long long max_age, int *removed);

#ifdef __cplusplus
}
#endif

#endif
