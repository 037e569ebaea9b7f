<!DOCTYPE html>
<html>
  <head>
    <meta charset="utf-8">
    <title>Hello</title>
  </head>
  <body>
    <h1>Hello, {{ Page.Name | html_escape }}!</h1>
    <p>Served by {{ CGI.ServerSoftware | html_escape }}.</p>
  </body>
</html>
