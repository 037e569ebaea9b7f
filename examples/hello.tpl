<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <title>Hello</title>
</head>
<body>
  {{#if Query.name}}
  <h1>Hello, {{ Query.name }}!</h1>
  {{#else}}
  <h1>Hello, world!</h1>
  {{/if}}
  <form method="get">
    <label>Your name <input name="name" value="{{ Query.name }}"></label>
    <button type="submit">Greet me</button>
  </form>
</body>
</html>
