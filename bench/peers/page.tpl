<!DOCTYPE html>
<html>
  <head>
    <title>{{ Page.Title | html_escape }}</title>
  </head>
  <body>
    <h1>{{ Page.Title | html_escape }}</h1>
    <p>Search: {{ Query.q | html_escape }}, page {{ Query.page | html_escape }}</p>
    <table>
{{#each row in Page.Rows}}
      <tr id="r{{ row.__name }}">
        <td>{{ row.Name | html_escape }}</td>
        <td><a href="/item?id={{ row.Id | url_escape }}">{{ row.Value | html_escape }}</a></td>
      </tr>
{{/each}}
    </table>
  </body>
</html>
