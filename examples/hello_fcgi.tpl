<!DOCTYPE html>
<html>
  <head>
    <meta charset="utf-8">
    <title>Hello</title>
  </head>
  <body>
    <h1>Hello, {{ Page.Name }}!</h1>
    <p>Served by {{ CGI.ServerSoftware }}.</p>
  </body>
</html>
