<!DOCTYPE html>
<html>
<head>
  <title>{{ Page.Title }}</title>
</head>
<body>
<h1>{{ Page.Title }}</h1>
